/*
 * Counts what the HTTP endpoint does and renders it as metrics text. Requests and tool calls are
 * counted in a shard of the calling thread, under that shard's own mutex, and reach the registry
 * only when render() moves them there. Token checks, backend calls and rate refusals go to the
 * registry directly. The connection and call gauges read through the pointers that watch() sets,
 * and show 0 while these are null.
 */
#include "cmd/mcp/http/metrics.h"

#include "cmd/mcp/dispatch/methods.h"
#include "cmd/mcp/trace/tracer.h"
#include "internal/prom/process_metrics.h"

namespace halvoro::mcp {
namespace {

// A method of the table counts by its name, any other as "other".
std::string_view methodLabel(std::string_view method) {
  if (method.empty()) return "none";
  const Method* known = findMethod(method);
  // Returns the table's own text, not the argument: shards keep the label as a string_view, which
  // must outlive the request that brought it.
  return known != nullptr ? known->name : "other";
}

// The outcome label of a tools/call.
std::string_view outcomeLabel(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::kOk:
      return "ok";
    case CallOutcome::kError:
      return "error";
    case CallOutcome::kBusy:
      return "busy";
    case CallOutcome::kUnauthorized:
      return "unauthorized";
    case CallOutcome::kInvalid:
      break;
  }
  return "invalid";
}

// Starts at 1 because 0 is what a thread's `owner` holds before its first count, so no instance
// may have that id.
std::atomic<uint64_t> next_id{1};

}  // namespace

HttpMetrics::HttpMetrics(const Server& server)
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)),
      requests_(registry_.AddCounter("halvoro_mcp_http_requests_total",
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
          {"method"})),
      token_checks_(registry_.AddCounter(
          "halvoro_mcp_token_checks_total",
          "Callers' tokens checked, by outcome (valid, invalid, unavailable, "
          "forbidden).",
          {"outcome"})),
      rate_limited_(registry_
                        .AddCounter("halvoro_mcp_rate_limited_total",
                                    "Tool calls refused (429) because their "
                                    "caller had used its share.",
                                    {})
                        .With({})) {
  // These copies back the tool labels in the shards. The set is filled only here, so toolCall()
  // can search it without a lock.
  for (const auto& [name, tool] : server.tools()) tools_.insert(name);
  registry_.AddGaugeFn("halvoro_mcp_http_connections", "HTTP connections open.",
                       [this] {
                         // Acquire pairs with the release store in watch().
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
  registry_.AddCounterFn(
      "halvoro_mcp_trace_spans_dropped_total",
      "Spans of traces dropped: the export queue was full, or the receiver "
      "could not take them.",
      [] { return static_cast<double>(trace::DroppedSpans()); });
  prom::AddProcessMetrics(registry_);
}

// A thread remembers only the last instance it counted in, so the lock is taken just when that
// changes. Coming back from another instance it gets a new shard; the earlier one stays in shards_
// and is still added up.
HttpMetrics::Shard& HttpMetrics::shard() {
  thread_local uint64_t owner = 0;
  thread_local Shard* mine = nullptr;
  if (owner != id_) {
    std::lock_guard<std::mutex> lock(shards_mu_);
    shards_.push_back(std::make_unique<Shard>());
    mine = shards_.back().get();
    owner = id_;
  }
  return *mine;
}

void HttpMetrics::request(std::string_view method, unsigned status) {
  Shard& s = shard();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.requests[{methodLabel(method), status}];
}

void HttpMetrics::toolCall(std::string_view tool, CallOutcome outcome) {
  auto known = tools_.find(tool);
  // The label views the set's string, not the caller's, since it becomes a shard key.
  const std::string_view label =
      known == tools_.end() ? std::string_view("other") : *known;
  Shard& s = shard();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.tools[{label, outcomeLabel(outcome)}];
}

std::string HttpMetrics::render() const {
  {
    // Lock order is shards_mu_, then a shard's mutex. Counting threads never hold both: shard()
    // lets go of the first before its caller takes the second.
    std::lock_guard<std::mutex> lock(shards_mu_);
    for (const std::unique_ptr<Shard>& s : shards_) {
      std::lock_guard<std::mutex> shard_lock(s->mu);
      // The entries stay, at zero, for the next counts to find.
      for (auto& [key, n] : s->requests) {
        if (n == 0) continue;
        // Adds only what came since the last scrape: 3 requests, a scrape, then 2 more give Inc(3)
        // and Inc(2), total 5. Without the reset below, the first 3 would count twice.
        requests_.With({key.first, std::to_string(key.second)}).Inc(n);
        n = 0;
      }
      for (auto& [key, n] : s->tools) {
        if (n == 0) continue;
        tool_calls_.With({key.first, key.second}).Inc(n);
        n = 0;
      }
    }
  }
  // Runs with the locks released, so rendering holds up no thread that is counting.
  return registry_.Render();
}

void HttpMetrics::tokenCheck(CheckOutcome::Kind outcome) {
  switch (outcome) {
    case CheckOutcome::Kind::kValid:
      return token_checks_.With({"valid"}).Inc();
    case CheckOutcome::Kind::kInvalid:
      return token_checks_.With({"invalid"}).Inc();
    case CheckOutcome::Kind::kUnavailable:
      return token_checks_.With({"unavailable"}).Inc();
    case CheckOutcome::Kind::kForbidden:
      return token_checks_.With({"forbidden"}).Inc();
  }
}

void HttpMetrics::backendCall(std::string_view method, double seconds) {
  // Unlike the labels above, this name is used as given, so callers must pass one from a fixed
  // set.
  backend_seconds_.With({method}).Observe(seconds);
}

}  // namespace halvoro::mcp
