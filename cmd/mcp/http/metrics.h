#ifndef HALVORO_CMD_MCP_HTTP_METRICS_H_
#define HALVORO_CMD_MCP_HTTP_METRICS_H_

#include <atomic>
#include <set>
#include <string>
#include <string_view>

#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/server.h"
#include "internal/prom/prom.h"

namespace halvoro::mcp {

// What the HTTP server counts, for GET /metrics. Labels hold only names
// from fixed sets (MCP methods, the tools offered, HTTP statuses, outcomes,
// backend methods): a caller's method or tool name that is not one of ours
// counts as "other", never as itself. Thread-safe.
class HttpMetrics {
 public:
  explicit HttpMetrics(const Server& server);

  // One request to /mcp: its MCP method ("" when the body was not read or
  // not a message) and the status answered.
  void request(std::string_view method, unsigned status);
  // One tools/call and how it ended: "ok", "error" (an error result),
  // "busy" (refused for load), "unauthorized" or "invalid".
  void toolCall(std::string_view tool, std::string_view outcome);
  // One backend call: the method and how long it took.
  void backendCall(std::string_view method, double seconds);
  // The calls whose numbers in progress and waiting are shown, and the
  // count of connections open; null: none (serving ended).
  void watch(const CallService* calls, const std::atomic<size_t>* connections) {
    calls_.store(calls, std::memory_order_release);
    connections_.store(connections, std::memory_order_release);
  }

  std::string render() const { return registry_.Render(); }

 private:
  prom::Registry registry_;
  std::set<std::string, std::less<>> tools_;
  prom::CounterFamily& requests_;
  prom::CounterFamily& tool_calls_;
  prom::HistogramFamily& backend_seconds_;
  std::atomic<const CallService*> calls_{nullptr};
  std::atomic<const std::atomic<size_t>*> connections_{nullptr};
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_METRICS_H_
