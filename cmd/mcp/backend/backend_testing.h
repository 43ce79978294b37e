#ifndef HALVORO_CMD_MCP_BACKEND_BACKEND_TESTING_H_
#define HALVORO_CMD_MCP_BACKEND_BACKEND_TESTING_H_

#include <future>

#include "cmd/mcp/backend/backend.h"

namespace halvoro::mcp {

// Makes one call as the tools do, with startCall(), and waits for it.
template <auto kPrepare, typename Stub, typename Req, typename Resp>
grpc::Status callAndWait(const Settings& settings, Stub* stub, const Req& req,
                         Resp* resp) {
  static CallLoop loop;
  std::promise<grpc::Status> done;
  startCall<kPrepare>(
      settings, &loop, stub, req, nullptr,
      [&done, resp](const grpc::Status& status, const Resp& answer) {
        *resp = answer;
        done.set_value(status);
      });
  return done.get_future().get();
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_BACKEND_BACKEND_TESTING_H_
