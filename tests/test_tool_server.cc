// A server with slow and faulty tools, for the serving tests: "hold" reports
// "started <tag>" on stderr and waits until the file named by `release`
// exists (it throws without one), or until the call is cancelled ("cancelled
// <tag>"); "fail" gives an error result; "throw" throws; "echo" answers its
// `text` argument.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/stdio/stdio_server.h"
#include "cmd/mcp/tools/args.h"

using halvoro::mcp::Args;
using halvoro::mcp::AsyncHandler;
using halvoro::mcp::LocalHandler;
using halvoro::mcp::ToolCallPtr;
using halvoro::mcp::ToolResult;

int main() {
  halvoro::mcp::Server server("halvoro", "5.2.0");
  // Like a backend call: started on the reader, ended later on a thread
  // of its own, early when the call is cancelled.
  server.AddTool(
      {.name = "hold", .description = "Waits for a release file"},
      AsyncHandler(
          [](const nlohmann::json& arguments, const ToolCallPtr& call) {
            Args args(arguments);
            // Like a handler that fails before its work starts.
            if (args.str("release").empty())
              throw std::invalid_argument("no release file");
            const std::string tag = args.str("tag");
            std::fprintf(stderr, "started %s\n", tag.c_str());
            auto cancelled = std::make_shared<std::atomic<bool>>(false);
            call->onCancel([cancelled] { *cancelled = true; });
            std::thread([call, cancelled, tag, release = args.str("release")] {
              const auto deadline =
                  std::chrono::steady_clock::now() + std::chrono::seconds(30);
              while (::access(release.c_str(), F_OK) != 0 && !*cancelled &&
                     std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
              if (*cancelled)
                std::fprintf(stderr, "cancelled %s\n", tag.c_str());
              call->onCancel(nullptr);
              call->finish(halvoro::mcp::textResult("done " + tag));
            }).detach();
          }));
  server.AddTool({.name = "fail", .description = "Fails"},
                 LocalHandler([](const nlohmann::json&) {
                   return halvoro::mcp::errorResult(
                       "rpc error: code = NotFound desc = no <such> task");
                 }));
  server.AddTool({.name = "throw", .description = "Throws"},
                 LocalHandler([](const nlohmann::json&) -> ToolResult {
                   throw std::runtime_error("bug");
                 }));
  server.AddTool({.name = "echo", .description = "Echoes text"},
                 LocalHandler([](const nlohmann::json& arguments) {
                   return halvoro::mcp::textResult(Args(arguments).str("text"));
                 }));
  halvoro::mcp::CallService calls({}, halvoro::mcp::Overload::kRunOnCaller);
  if (absl::Status s = halvoro::mcp::serveStdio(server, calls, 0, 1); !s.ok()) {
    std::fprintf(stderr, "MCP server error: %s\n",
                 std::string(s.message()).c_str());
    return 1;
  }
  return 0;
}
