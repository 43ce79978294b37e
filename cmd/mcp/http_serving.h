#ifndef HALVORO_CMD_MCP_HTTP_SERVING_H_
#define HALVORO_CMD_MCP_HTTP_SERVING_H_

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "cmd/mcp/auth/rate.h"
#include "cmd/mcp/auth/verifier.h"
#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/http/http_server.h"
#include "cmd/mcp/http/http_settings.h"
#include "grpcpp/channel.h"

namespace halvoro::mcp {

// What serving over HTTP is handed by the rest of the program: its hooks,
// and the token checks and rate limit they point at. Stays where it was
// made (the hooks point into it).
struct HttpServing {
  HttpHooks hooks{};
  std::unique_ptr<Verifier> verifier{};
  std::unique_ptr<RateLimiter> rate{};
};

// What the token checks present of the endpoint itself, from the
// environment alone.
struct EndpointCredentials {
  std::string ca_file = {};  // the roots the authorization servers chain to
  std::string client_id = {};
  std::string client_secret = {};  // never shown or logged
};

// Builds them for `server` and `http`: the readiness of `channel`, the
// metrics (kept for the rest of the process: backend calls may still end
// after serving), what each token scope grants, and in jwt or introspect
// mode the token checks (keys used for at most `keys_max_age`, the endpoint
// known by `credentials`). Fails with the reason the token checks cannot
// work.
absl::StatusOr<std::unique_ptr<HttpServing>> makeHttpServing(
    const Server& server, const HttpSettings& http,
    std::shared_ptr<grpc::Channel> channel, std::chrono::seconds keys_max_age,
    const EndpointCredentials& credentials);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_SERVING_H_
