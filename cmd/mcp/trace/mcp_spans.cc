/*
 * Builds the spans for MCP requests and for the gRPC calls behind them, and gives them back to the
 * Tracer when the work ends. A start function picks the parent, gets a span from Tracer::start and
 * fills in name and attributes only if the span is recording. The caller then owns the span until
 * it moves it into the matching end function, which adds the outcome and passes it to Tracer::end.
 * StartBackendSpan and ReportWait hang their spans under a context the caller supplies, normally
 * that of the request span.
 */
#include "cmd/mcp/trace/mcp_spans.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "nlohmann/json.hpp"

namespace halvoro::mcp::trace {
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: entry 14 is "UNAVAILABLE".
// EndBackendSpan checks the range before it looks here.
constexpr std::string_view kGrpcCodes[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

// Records the JSON-RPC id as the conventions do: a string id without its
// quotes.
void addId(std::string_view id, Span* span) {
  // Without a backslash there is nothing to unescape, so cutting off the quotes is enough:
  // "\"a1\"" gives a1, while a number such as 7 is recorded as it stands. Only a string with an
  // escape pays for a JSON parse.
  if (id.size() < 2 || id.front() != '"' ||
      id.find('\\') == std::string_view::npos) {
    if (id.size() >= 2 && id.front() == '"') id = id.substr(1, id.size() - 2);
    span->add(Key::kJsonrpcRequestId, id);
    return;
  }
  // Exceptions are off, so malformed text yields a discarded value, which is not a string; the raw
  // id is then recorded.
  nlohmann::json decoded = nlohmann::json::parse(id, nullptr, false);
  span->add(Key::kJsonrpcRequestId,
            decoded.is_string()
                ? std::string_view(decoded.get_ref<const std::string&>())
                : id);
}

// The decimal text of `n`, in `buffer`.
std::string_view decimal(int n, std::array<char, 12>* buffer) {
  // Twelve characters hold the longest 32-bit int, "-2147483648" with 11, so ec needs no check.
  // The view points into the caller's buffer, which must outlive it, and has no terminating zero.
  auto [end, ec] =
      std::to_chars(buffer->data(), buffer->data() + buffer->size(), n);
  return {buffer->data(), static_cast<size_t>(end - buffer->data())};
}

// Compares identity only; differing flags or trace_state do not make two contexts different.
bool sameContext(const SpanContext& a, const SpanContext& b) {
  return a.trace_id == b.trace_id && a.span_id == b.span_id;
}

}  // namespace

std::unique_ptr<Span> StartRequestSpan(Tracer& tracer, const RequestFacts& r,
                                       const Carrier& carrier) {
  // Both contexts stay in locals because `parent` points into one of them until the span has
  // started.
  std::optional<SpanContext> meta, headers;
  if (!r.meta_traceparent.empty())
    meta = ParseTraceparent(r.meta_traceparent, r.meta_tracestate);
  if (!carrier.traceparent.empty())
    headers = ParseTraceparent(carrier.traceparent, carrier.tracestate);
  const SpanContext* parent = meta ? &*meta : headers ? &*headers : nullptr;

  const std::string_view method = r.method.empty() ? "_OTHER" : r.method;
  // Started without a name, since the name is put together only once the span is known to be
  // recording.
  std::unique_ptr<Span> span =
      tracer.start({}, SpanKind::kServer, parent, true);
  if (!span->recording) return span;
  SpanData& d = span->data;
  // A link is needed only when the headers name another span than the parent; equal contexts would
  // just repeat the parent.
  if (meta && headers && !sameContext(*meta, *headers)) d.link = *headers;
  // The name is stored once; the method's and the tool's attributes are
  // its parts.
  if (r.tool.empty()) {
    d.setName({method});
  } else {
    d.setName({method, " ", r.tool});
  }
  // `part` is a window on the stored name. For "tools/call task_get" it first covers 10
  // characters, then moves on by 11, past the space, to cover the 8 of the tool. Changing the
  // separator in setName() means changing this step too.
  SpanData::Text part = d.name_text;
  part.size = static_cast<uint32_t>(method.size());
  d.add(Key::kMcpMethodName, part);
  if (!r.tool.empty()) {
    part.offset += part.size + 1;
    part.size = static_cast<uint32_t>(r.tool.size());
    d.add(Key::kGenAiToolName, part);
    d.add(Key::kGenAiOperationName, "execute_tool");
  }
  if (r.id != "null") addId(r.id, span.get());
  // The version in the message wins over the one in the transport's header.
  const std::string_view version = !r.protocol_version.empty()
                                       ? r.protocol_version
                                       : carrier.protocol_version;
  if (!version.empty()) span->add(Key::kMcpProtocolVersion, version);
  if (carrier.transport == Transport::kTcp) {
    span->add(Key::kNetworkTransport, "tcp");
    span->add(Key::kNetworkProtocolName, "http");
    if (!carrier.http_version.empty())
      span->add(Key::kNetworkProtocolVersion, carrier.http_version);
  } else {
    span->add(Key::kNetworkTransport, "pipe");
  }
  return span;
}

// A JSON-RPC error takes precedence over `tool_error`, so error.type is set once at most here. The
// attributes must be added before the span is moved into tracer.end().
void EndRequestSpan(Tracer& tracer, std::unique_ptr<Span> span,
                    std::optional<int> error, bool tool_error) {
  if (span == nullptr) return;
  if (error) {
    std::array<char, 12> buffer;
    const std::string_view code = decimal(*error, &buffer);
    span->add(Key::kErrorType, code);
    span->add(Key::kRpcResponseStatusCode, code);
    span->data.error = true;
  } else if (tool_error) {
    span->add(Key::kErrorType, "tool_error");
    span->data.error = true;
  }
  tracer.end(std::move(span));
}

void EndUnansweredSpan(Tracer& tracer, std::unique_ptr<Span> span) {
  if (span == nullptr) return;
  span->add(Key::kErrorType, "cancelled");
  span->data.error = true;
  tracer.end(std::move(span));
}

void ReportWait(Tracer& tracer, const Span& request, uint64_t since_ns) {
  if (!request.recording) return;
  // The wait is already over here, so the span is opened now and its start set back to `since_ns`,
  // which must be on the same clock as start_ns.
  std::unique_ptr<Span> wait = tracer.start(
      "wait for a call slot", SpanKind::kInternal, &request.context(), false);
  wait->data.start_ns = since_ns;
  tracer.end(std::move(wait));
}

std::unique_ptr<Span> StartBackendSpan(Tracer& tracer,
                                       const SpanContext& parent,
                                       std::string_view method,
                                       std::string_view address) {
  std::unique_ptr<Span> span =
      tracer.start({}, SpanKind::kClient, &parent, false);
  if (!span->recording) return span;
  constexpr std::string_view kPackage = "halvoro.v1.";
  span->data.setName({kPackage, method});
  span->add(Key::kRpcSystemName, "grpc");
  // rpc.method and rpc.service reuse the name's stored text. For "TaskService/GetTask" the service
  // keeps 11 + 11 = 22 characters, "halvoro.v1.TaskService"; without a slash it stays the whole
  // name.
  const SpanData::Text full = span->data.name_text;
  span->data.add(Key::kRpcMethod, full);
  // The names of the conventions before v1.38, which many views still read.
  span->add(Key::kRpcSystem, "grpc");
  SpanData::Text service = full;
  if (const size_t slash = method.find('/'); slash != std::string_view::npos)
    service.size = static_cast<uint32_t>(kPackage.size() + slash);
  span->data.add(Key::kRpcService, service);
  // host:port, [v6]:port, or a gRPC target such as dns:///host:port.
  std::string_view target = address;
  if (const size_t scheme = target.find(":///");
      scheme != std::string_view::npos)
    target.remove_prefix(scheme + 4);
  const size_t colon = target.rfind(':');
  const size_t bracket = target.rfind(']');
  std::string_view host = target, port;
  // A colon inside brackets belongs to the IPv6 address, not to a port: "[::1]:9443" splits at its
  // last colon, "[::1]" has no port. The brackets are dropped below in both cases.
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket)) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  span->add(Key::kServerAddress, host);
  int64_t port_number = 0;
  for (char c : port) {
    // Testing the size before each further digit keeps the number from overflowing, however long
    // the port text is. A non-digit resets it to 0, which, like an empty port, leaves server.port
    // out.
    if (c < '0' || c > '9' || port_number > 65535) {
      port_number = 0;
      break;
    }
    port_number = port_number * 10 + (c - '0');
  }
  if (port_number > 0 && port_number <= 65535)
    span->add(Key::kServerPort, port_number);
  return span;
}

void EndBackendSpan(Tracer& tracer, std::unique_ptr<Span> span, int code) {
  if (span == nullptr) return;
  // `name` may be a view of this buffer when the code is outside the table, so the buffer has to
  // live until the attributes are added.
  std::array<char, 12> buffer;
  const std::string_view name =
      code >= 0 && code < static_cast<int>(std::size(kGrpcCodes))
          ? kGrpcCodes[code]
          : decimal(code, &buffer);
  span->add(Key::kRpcResponseStatusCode, name);
  span->add(Key::kRpcGrpcStatusCode, static_cast<int64_t>(code));
  if (code != 0) {
    span->add(Key::kErrorType, name);
    span->data.error = true;
  }
  tracer.end(std::move(span));
}

}  // namespace halvoro::mcp::trace
