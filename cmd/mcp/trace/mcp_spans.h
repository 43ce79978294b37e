#ifndef HALVORO_CMD_MCP_TRACE_MCP_SPANS_H_
#define HALVORO_CMD_MCP_TRACE_MCP_SPANS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/mcp/trace/span.h"
#include "cmd/mcp/trace/tracer.h"

// The spans of MCP requests and of backend calls, named and attributed by
// the OpenTelemetry conventions: MCP's (semantic-conventions-genai v0.1.0)
// for the server span of each request, gRPC's (semantic conventions
// v1.40, with the attributes of v1.37 beside them) for each backend call.
// Nothing of a request's arguments, a token or an answer's text is ever
// recorded.
namespace halvoro::mcp::trace {

enum class Transport { kPipe, kTcp };

// What the transport knows of a request beyond its message.
struct Carrier {
  Transport transport = Transport::kPipe;
  // The HTTP request's traceparent and tracestate headers, if any.
  std::string_view traceparent = {};
  std::string_view tracestate = {};
  // Its MCP-Protocol-Version header, and "1.1" or "1.0" for HTTP.
  std::string_view protocol_version = {};
  std::string_view http_version = {};
};

// What the request says of itself.
struct RequestFacts {
  // The method, or empty when it is not one that MCP names ("_OTHER").
  std::string_view method = {};
  // The tool of a tools/call when it is one that is served; else empty.
  std::string_view tool = {};
  std::string_view id = {};  // the id's JSON text; "null" when none
  // The version in params._meta (the 2026 era), if any.
  std::string_view protocol_version = {};
  // params._meta.traceparent and .tracestate, if they are strings.
  std::string_view meta_traceparent = {};
  std::string_view meta_tracestate = {};
};

// The server span of one request, "<method> <tool>", a child of the
// context in params._meta when it is well-formed, else of the HTTP
// headers' (and linked to the headers' when both are there and differ).
std::unique_ptr<Span> StartRequestSpan(Tracer& tracer, const RequestFacts& r,
                                       const Carrier& carrier);

// Ends a request span: `error` is the JSON-RPC error code of an error
// answer; `tool_error` marks a tool result with isError.
void EndRequestSpan(Tracer& tracer, std::unique_ptr<Span> span,
                    std::optional<int> error, bool tool_error);
// Ends a request span whose call was dropped or cancelled unanswered.
void EndUnansweredSpan(Tracer& tracer, std::unique_ptr<Span> span);

// Reports the wait of a tool call for a free place, from `since_ns` to
// now, as a child of the call's span.
void ReportWait(Tracer& tracer, const Span& request, uint64_t since_ns);

// The client span of one backend call of `method` ("TaskService/GetTask")
// to `address` (host:port), a child of `parent`.
std::unique_ptr<Span> StartBackendSpan(Tracer& tracer,
                                       const SpanContext& parent,
                                       std::string_view method,
                                       std::string_view address);
// Ends it with the call's gRPC status code.
void EndBackendSpan(Tracer& tracer, std::unique_ptr<Span> span, int code);

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_MCP_SPANS_H_
