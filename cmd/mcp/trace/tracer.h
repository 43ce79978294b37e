#ifndef HALVORO_CMD_MCP_TRACE_TRACER_H_
#define HALVORO_CMD_MCP_TRACE_TRACER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/trace/context.h"
#include "cmd/mcp/trace/exporter.h"
#include "cmd/mcp/trace/settings.h"
#include "cmd/mcp/trace/span.h"

namespace halvoro::mcp::trace {

// Unix time in nanoseconds.
uint64_t NowNs();

// Makes spans, decides which are sampled, and hands the ended ones to its
// exporter. Thread-safe.
class Tracer {
 public:
  // `exporter` null: spans are made and ended but go nowhere (tests).
  Tracer(Sampler sampler, double ratio, std::unique_ptr<Exporter> exporter);

  // A new span: a child of `parent` when given (`remote`: the caller's
  // context), else the root of a new trace. Its ids are fresh random ones;
  // it starts now.
  std::unique_ptr<Span> start(std::string_view name, SpanKind kind,
                              const SpanContext* parent, bool remote);
  // Ends `span` now and reports it if it is sampled.
  void end(std::unique_ptr<Span> span);

  // Null when there is none.
  Exporter* exporter() const { return exporter_.get(); }

 private:
  bool sample(const TraceId& trace_id, const SpanContext* parent) const;

  const Sampler sampler_;
  const uint64_t bound_;  // a root is sampled when its id's low half is below
  const std::unique_ptr<Exporter> exporter_;
};

namespace internal {
inline std::atomic<Tracer*> active{nullptr};
}  // namespace internal

// The process's tracer, or null when traces are off: the one test the
// paths of a request make when they are.
inline Tracer* Active() {
  return internal::active.load(std::memory_order_acquire);
}
// Installs `tracer` (null: off) for every span made afterwards; it must
// outlive them. Set during start-up, before serving.
void Install(Tracer* tracer);

// The spans dropped so far (zero when traces are off), for /metrics.
uint64_t DroppedSpans();

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_TRACER_H_
