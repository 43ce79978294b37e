#ifndef HALVORO_CMD_MCP_HTTP_HTTP_SERVER_H_
#define HALVORO_CMD_MCP_HTTP_HTTP_SERVER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "cmd/mcp/auth/rate.h"
#include "cmd/mcp/auth/verifier.h"
#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/http/http_settings.h"
#include "cmd/mcp/http/metrics.h"

namespace halvoro::mcp {

// What serving over HTTP asks of the rest of the program.
struct HttpHooks {
  // True when the backend can be reached now (its channel is connected);
  // asking starts connecting. Asked once as soon as the listener is bound,
  // so that the first probe can find the backend ready. Called on a
  // serving thread: it must not block.
  std::function<bool()> backend_ready = [] { return true; };
  // What GET /metrics shows; null: /metrics is not served. Must outlive
  // serving and every backend call started while serving.
  HttpMetrics* metrics = nullptr;
  // Checks each caller's token (settings.auth jwt or introspect); null:
  // only its form is checked. Must outlive serving.
  Verifier* verifier = nullptr;
  // Each caller's fair share of tool calls; null: none. Must outlive
  // serving.
  RateLimiter* rate = nullptr;
  // The scopes (words of the scopes setting) in their order, and for each
  // tool the scopes that admit it, the narrowest first: what a token's
  // scopes grant, and (the first) what a 403 for that tool asks for.
  std::vector<std::string> scopes = {};
  std::map<std::string, std::vector<std::string>, std::less<>> tool_scopes = {};
};

// The threads serveHttp serves on: settings.threads, or by default one for
// each processor the process may use (its CPU affinity, capped by its
// cgroup's CPU quota: a container's CPU limit).
size_t servingThreads(const HttpSettings& settings);

// Serves `server` as MCP's Streamable HTTP transport, stateless: each
// `POST /mcp` carries one JSON-RPC message and is answered on its own,
// through the same dispatcher as stdio, by whichever copy of the program
// gets it. Every MCP request must carry "Authorization: Bearer <token>";
// that token, and never the program's own, goes with the backend calls made
// for it. Also serves GET /healthz, /readyz, /metrics and, when the
// settings name a public URL and authorization servers, the protected
// resource metadata.
//
// Binds settings.addr, writes "MCP HTTP listening on <host>:<port>" to
// standard error and serves until SIGTERM or SIGINT. Then readiness turns
// 503 and the listener closes at once; requests in flight are answered
// (with "Connection: close") within settings.drain, idle connections are
// closed. Returns OK when every request in flight was answered, Cancelled
// when the drain ran out and the backend calls still under way were
// cancelled, or the error that kept it from listening.
// Tool calls go through `calls` (built for HTTP: a call that finds the
// queue full is refused).
absl::Status serveHttp(const Server& server, CallService& calls,
                       const HttpSettings& settings, HttpHooks hooks);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_HTTP_SERVER_H_
