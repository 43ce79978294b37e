#include "cmd/mcp/http/metrics.h"

#include <array>

#include "internal/prom/process_metrics.h"

namespace halvoro::mcp {
namespace {

// The MCP methods counted by name.
constexpr std::array<std::string_view, 10> kMethods = {
    "initialize",
    "ping",
    "tools/list",
    "tools/call",
    "server/discover",
    "notifications/initialized",
    "notifications/cancelled",
    "logging/setLevel",
    "resources/list",
    "prompts/list"};

std::string_view methodLabel(std::string_view method) {
  if (method.empty()) return "none";
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "other";
}

}  // namespace

HttpMetrics::HttpMetrics(const Server& server)
    : requests_(registry_.AddCounter("halvoro_mcp_http_requests_total",
                                     "Requests to /mcp by MCP method and HTTP "
                                     "status.",
                                     {"method", "status"})),
      tool_calls_(registry_.AddCounter(
          "halvoro_mcp_tool_calls_total",
          "Tool calls over HTTP by tool and outcome (ok, error, busy, "
          "unauthorized, invalid).",
          {"tool", "outcome"})),
      backend_seconds_(registry_.AddHistogram(
          "halvoro_mcp_backend_call_seconds",
          "Time of each backend call, by backend method.",
          {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
           2.5, 5, 10},
          {"method"})) {
  for (const auto& [name, tool] : server.tools()) tools_.insert(name);
  registry_.AddGaugeFn("halvoro_mcp_http_connections", "HTTP connections open.",
                       [this] {
                         const std::atomic<size_t>* n =
                             connections_.load(std::memory_order_acquire);
                         return n == nullptr ? 0.0 : static_cast<double>(*n);
                       });
  registry_.AddGaugeFn(
      "halvoro_mcp_calls_in_progress", "Backend tool calls in progress.",
      [this] {
        const CallService* q = calls_.load(std::memory_order_acquire);
        return q == nullptr ? 0.0
                            : static_cast<double>(q->counts().in_progress);
      });
  registry_.AddGaugeFn(
      "halvoro_mcp_calls_waiting", "Backend tool calls waiting for a place.",
      [this] {
        const CallService* q = calls_.load(std::memory_order_acquire);
        return q == nullptr ? 0.0 : static_cast<double>(q->counts().waiting);
      });
  prom::AddProcessMetrics(registry_);
}

void HttpMetrics::request(std::string_view method, unsigned status) {
  requests_.With({methodLabel(method), std::to_string(status)}).Inc();
}

void HttpMetrics::toolCall(std::string_view tool, std::string_view outcome) {
  if (tools_.find(tool) == tools_.end()) tool = "other";
  tool_calls_.With({tool, outcome}).Inc();
}

void HttpMetrics::backendCall(std::string_view method, double seconds) {
  backend_seconds_.With({method}).Observe(seconds);
}

}  // namespace halvoro::mcp
