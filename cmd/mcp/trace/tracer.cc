#include "cmd/mcp/trace/tracer.h"

#include <random>
#include <utility>

namespace halvoro::mcp::trace {
namespace {

// A random 64-bit number from a generator of the calling thread's.
uint64_t random64() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return rng();
}

template <size_t N>
void fillRandom(std::array<uint8_t, N>* id) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t r = random64();
      for (size_t j = 0; j < 8 && i + j < N; ++j)
        (*id)[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  } while (
      std::all_of(id->begin(), id->end(), [](uint8_t b) { return b == 0; }));
}

uint64_t boundOf(Sampler sampler, double ratio) {
  if (sampler != Sampler::kRatio && sampler != Sampler::kParentRatio) return 0;
  if (ratio >= 1.0) return UINT64_MAX;
  return static_cast<uint64_t>(ratio * 18446744073709551616.0);
}

}  // namespace

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Tracer::Tracer(Sampler sampler, double ratio,
               std::unique_ptr<Exporter> exporter)
    : sampler_(sampler),
      bound_(boundOf(sampler, ratio)),
      exporter_(std::move(exporter)) {}

bool Tracer::sample(const TraceId& trace_id, const SpanContext* parent) const {
  const bool parent_based = sampler_ == Sampler::kParentAlwaysOn ||
                            sampler_ == Sampler::kParentAlwaysOff ||
                            sampler_ == Sampler::kParentRatio;
  if (parent != nullptr && parent_based) return parent->sampled();
  switch (sampler_) {
    case Sampler::kAlwaysOn:
    case Sampler::kParentAlwaysOn:
      return true;
    case Sampler::kAlwaysOff:
    case Sampler::kParentAlwaysOff:
      return false;
    case Sampler::kRatio:
    case Sampler::kParentRatio:
      break;
  }
  // The low eight bytes of the id, read big-endian, as the SDKs do.
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = low << 8 | trace_id[i];
  return bound_ == UINT64_MAX || low < bound_;
}

std::unique_ptr<Span> Tracer::start(std::string name, SpanKind kind,
                                    const SpanContext* parent, bool remote) {
  auto span = std::make_unique<Span>();
  SpanData& d = span->data;
  if (parent != nullptr) {
    d.context.trace_id = parent->trace_id;
    d.context.trace_state = parent->trace_state;
    d.parent = parent->span_id;
    d.parent_remote = remote;
  } else {
    fillRandom(&d.context.trace_id);
  }
  fillRandom(&d.context.span_id);
  span->recording = sample(d.context.trace_id, parent);
  d.context.flags = span->recording ? 1 : 0;
  if (span->recording) {
    d.name = std::move(name);
    d.kind = kind;
    d.start_ns = NowNs();
    d.attributes.reserve(8);
  }
  return span;
}

void Tracer::end(std::unique_ptr<Span> span) {
  if (span == nullptr || !span->recording) return;
  span->data.end_ns = NowNs();
  if (exporter_ != nullptr) exporter_->add(std::move(span->data));
}

void Install(Tracer* tracer) {
  internal::active.store(tracer, std::memory_order_release);
}

uint64_t DroppedSpans() {
  const Tracer* t = Active();
  return t != nullptr && t->exporter() != nullptr ? t->exporter()->dropped()
                                                  : 0;
}

}  // namespace halvoro::mcp::trace
