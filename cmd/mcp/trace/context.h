#ifndef HALVORO_CMD_MCP_TRACE_CONTEXT_H_
#define HALVORO_CMD_MCP_TRACE_CONTEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoro::mcp::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// The W3C trace context of one span: what travels in traceparent and
// tracestate. A value type; nothing in it is secret.
struct SpanContext {
  TraceId trace_id = {};
  SpanId span_id = {};
  uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state = {};

  bool sampled() const { return (flags & 1) != 0; }
};

// The context a caller sent as traceparent (and tracestate), or nullopt
// when traceparent is malformed: a version other than two lower-case hex
// digits (ff is none), a length other than 55 for version 00, ids or flags
// that are not lower-case hex, an all-zero trace or parent id. Blanks
// around the texts are allowed. A malformed tracestate (over 512 bytes,
// over 32 members, a member without "=", a byte outside printable ASCII)
// is dropped while the traceparent stays.
std::optional<SpanContext> ParseTraceparent(std::string_view traceparent,
                                            std::string_view tracestate = {});

// "00-<trace id>-<span id>-<flags>" in lower-case hex.
std::string Traceparent(const SpanContext& context);

// Lower-case hex of `bytes`, appended to *out.
void AppendHex(const uint8_t* bytes, size_t size, std::string* out);

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_CONTEXT_H_
