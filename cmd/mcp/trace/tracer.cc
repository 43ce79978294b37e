/*
 * Makes spans, decides which are recorded and hands ended ones to the exporter. start() settles
 * the ids first, then the sampling decision, which depends on the trace id and the parent; end()
 * stamps the time and passes the data on. The random state is per thread, so making ids needs no
 * lock. One tracer at a time can be installed for the process through an atomic pointer.
 */
#include "cmd/mcp/trace/tracer.h"

#include <cstring>
#include <random>
#include <utility>

namespace halvoro::mcp::trace {
namespace {

// A random 64-bit number from a generator of the calling thread's:
// splitmix64, seeded once per thread from the system's random source.
// Ids need to be unlikely to repeat, not to be unguessable.
uint64_t random64() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    // random_device yields 32 bits a call, so two draws fill the seed.
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t z = state += 0x9E3779B97F4A7C15;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

template <size_t N>
void fillRandom(std::array<uint8_t, N>* id) {
  // Ids are filled in whole steps of eight bytes; another size would be written past its end.
  static_assert(N % 8 == 0);
  for (;;) {
    uint64_t any = 0;
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t r = random64();
      std::memcpy(id->data() + i, &r, 8);
      any |= r;
    }
    if (any != 0) return;  // an all-zero id is invalid
  }
}

// The ratio scaled to the range of a 64-bit number: 0.25 gives 2^62, and 0 gives a bound no id
// lies below. The ratio must not be negative or NaN, which the conversion can't represent.
uint64_t boundOf(Sampler sampler, double ratio) {
  if (sampler != Sampler::kRatio && sampler != Sampler::kParentRatio) return 0;
  // 1.0 would scale to 2^64, which does not fit, so UINT64_MAX serves as the mark for "all".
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
  // A parent's decision is taken over as it is, so a trace is not recorded in part; the rest of
  // the function then serves root spans and the samplers that ignore parents.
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
  // The first test is needed because an id whose low bytes equal UINT64_MAX is not below the
  // bound. The answer depends only on the id, so equal bounds agree on a trace.
  return bound_ == UINT64_MAX || low < bound_;
}

std::unique_ptr<Span> Tracer::start(std::string_view name, SpanKind kind,
                                    const SpanContext* parent, bool remote) {
  // Leaves the attribute slots and text buffer uninitialized, sparing the cost of clearing them;
  // members with default values are still set.
  auto span = std::make_unique_for_overwrite<Span>();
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
  // Needs the trace id from above. A span that is not sampled still gets its ids, so its context
  // can be passed on with the flag cleared.
  span->recording = sample(d.context.trace_id, parent);
  d.context.flags = span->recording ? 1 : 0;
  if (span->recording) {
    d.name_text = d.store(name);
    d.kind = kind;
    d.start_ns = NowNs();
  }
  return span;
}

// Takes the span over and frees it on return, exported or not. Null is accepted.
void Tracer::end(std::unique_ptr<Span> span) {
  if (span == nullptr || !span->recording) return;
  span->data.end_ns = NowNs();
  if (exporter_ != nullptr) exporter_->add(span->data);
}

void Install(Tracer* tracer) {
  // Stores the pointer only: a tracer installed before is not freed. The release order publishes
  // the finished tracer to threads that load the pointer with acquire.
  internal::active.store(tracer, std::memory_order_release);
}

uint64_t DroppedSpans() {
  // Loaded once, so the null check and the use concern the same tracer.
  const Tracer* t = Active();
  return t != nullptr && t->exporter() != nullptr ? t->exporter()->dropped()
                                                  : 0;
}

}  // namespace halvoro::mcp::trace
