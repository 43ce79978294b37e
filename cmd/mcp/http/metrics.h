#ifndef HALVORO_CMD_MCP_HTTP_METRICS_H_
#define HALVORO_CMD_MCP_HTTP_METRICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mcp/auth/outcome.h"
#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/protocol/answers.h"
#include "internal/prom/prom.h"

namespace halvoro::mcp {

// What the HTTP server counts, for GET /metrics. Labels hold only names
// from fixed sets (MCP methods, the tools offered, HTTP statuses, outcomes,
// backend methods): a caller's method or tool name that is not one of ours
// counts as "other", never as itself. Thread-safe. Each serving thread
// counts requests and tool calls in counts of its own, which a scrape adds
// up: the threads share nothing on a request's way.
class HttpMetrics {
 public:
  explicit HttpMetrics(const Server& server);

  // One request to /mcp: its MCP method ("" when the body was not read or
  // not a message) and the status answered.
  void request(std::string_view method, unsigned status);
  // One tools/call of `tool` (as the tool table names it; empty or another
  // name counts as "other") and how it ended.
  void toolCall(std::string_view tool, CallOutcome outcome);
  // One backend call: the method and how long it took.
  void backendCall(std::string_view method, double seconds);
  // One caller's token checked, and how that ended.
  void tokenCheck(CheckOutcome::Kind outcome);
  // One tool call refused for its caller's rate.
  void rateLimited() { rate_limited_.Inc(); }
  // The calls whose numbers in progress and waiting are shown, and the
  // count of connections open; null: none (serving ended).
  void watch(const CallService* calls, const std::atomic<size_t>* connections) {
    calls_.store(calls, std::memory_order_release);
    connections_.store(connections, std::memory_order_release);
  }

  std::string render() const;

 private:
  // One thread's counts since the last scrape. Its mutex is taken by its
  // thread for each count and by a scrape, so it is all but never waited
  // on. The keys' texts last as long as the metrics.
  struct Shard {
    std::mutex mu;
    std::map<std::pair<std::string_view, unsigned>, uint64_t> requests;
    std::map<std::pair<std::string_view, std::string_view>, uint64_t> tools;
  };
  // The calling thread's shard, made on its first count.
  Shard& shard();

  const uint64_t id_;  // tells this instance from others a thread counted in
  mutable std::mutex shards_mu_;
  std::vector<std::unique_ptr<Shard>> shards_;  // Guarded by shards_mu_.
  prom::Registry registry_;
  std::set<std::string, std::less<>> tools_;
  prom::CounterFamily& requests_;
  prom::CounterFamily& tool_calls_;
  prom::HistogramFamily& backend_seconds_;
  prom::CounterFamily& token_checks_;
  prom::Counter& rate_limited_;
  std::atomic<const CallService*> calls_{nullptr};
  std::atomic<const std::atomic<size_t>*> connections_{nullptr};
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_METRICS_H_
