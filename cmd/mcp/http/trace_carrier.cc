/*
 * Gathers the few request headers a trace span needs in a single pass over the header fields, as
 * views into the header's own text.
 */
#include "cmd/mcp/http/trace_carrier.h"

#include <string_view>

#include "cmd/mcp/http/text.h"

namespace halvoro::mcp {

trace::Carrier traceCarrier(const RequestHeader& header) {
  trace::Carrier carrier{.transport = trace::Transport::kTcp};
  if (trace::Active() == nullptr) return carrier;
  int traceparents = 0;
  for (const auto& f : header) {
    const std::string_view name(f.name_string().data(), f.name_string().size());
    const std::string_view value(f.value().data(), f.value().size());
    if (text::iequals(name, "traceparent")) {
      ++traceparents;
      carrier.traceparent = value;
    } else if (text::iequals(name, "tracestate") &&
               carrier.tracestate.empty()) {
      carrier.tracestate = value;
    } else if (text::iequals(name, "MCP-Protocol-Version")) {
      carrier.protocol_version = text::trim(value);
    }
  }
  // The loop keeps the last traceparent it meets, so a repeat can only be discarded here, once
  // every field has been counted.
  if (traceparents > 1) carrier.traceparent = {};
  carrier.http_version = header.version() == 10 ? "1.0" : "1.1";
  return carrier;
}

}  // namespace halvoro::mcp
