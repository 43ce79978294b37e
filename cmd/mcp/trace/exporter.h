#ifndef HALVORO_CMD_MCP_TRACE_EXPORTER_H_
#define HALVORO_CMD_MCP_TRACE_EXPORTER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/mcp/trace/otlp.h"
#include "cmd/mcp/trace/settings.h"
#include "cmd/mcp/trace/span.h"

namespace halvoro::mcp::trace {

// Sends ended spans to an OTLP/HTTP receiver from a thread of its own:
// add() copies a span into a bounded queue and never waits on the
// network; the thread encodes and sends the queue in batches (each as soon as
// it is full, else every settings.delay), retries a batch that met 429, 502,
// 503, 504 or no answer with growing pauses (or the receiver's Retry-After),
// and counts what it had to let go: spans that found the queue full and batches
// that could not be sent. The first drop of each kind is said in the log, once,
// and so is a receiver that answers again after failing. Thread safety: any
// thread may call any method.
class Exporter {
 public:
  using Log = std::function<void(std::string_view line)>;

  // `ca_file`: the only roots an https receiver's certificate is checked
  // against (empty: the system's). Fails for an https receiver when they
  // cannot be read; an http one reads none.
  static absl::StatusOr<std::unique_ptr<Exporter>> Create(
      const TraceSettings& settings, Reporter reporter,
      const std::string& ca_file, Log log);

  // Ends the thread as shutdown() does, with no time left to send.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Queues a copy of `span`, or drops and counts it when the queue is full
  // or the exporter shut down. Never waits for the network.
  void add(const SpanData& span);

  // Sends what is queued and ends the thread, by `deadline` at the latest:
  // what cannot be sent by then is dropped. Later spans are dropped. False
  // when the thread was still busy at the deadline (a receiver that does
  // not answer); it is then left to end on its own.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

  // Spans dropped so far, and spans the receiver took.
  uint64_t dropped() const;
  uint64_t exported() const;

  struct State;

 private:
  explicit Exporter(std::shared_ptr<State> state);
  const std::shared_ptr<State> state_;  // shared with the thread
  std::thread thread_;
};

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_EXPORTER_H_
