#include "cmd/mcp/trace/mcp_spans.h"

#include <string>
#include <utility>

#include "nlohmann/json.hpp"

namespace halvoro::mcp::trace {
namespace {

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

// The text of a JSON-RPC id as the conventions record it: a string id
// without its quotes.
std::string idText(std::string_view id) {
  if (id.size() < 2 || id.front() != '"') return std::string(id);
  if (id.find('\\') == std::string_view::npos)
    return std::string(id.substr(1, id.size() - 2));
  nlohmann::json decoded = nlohmann::json::parse(id, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : std::string(id);
}

bool sameContext(const SpanContext& a, const SpanContext& b) {
  return a.trace_id == b.trace_id && a.span_id == b.span_id;
}

}  // namespace

std::unique_ptr<Span> StartRequestSpan(Tracer& tracer, const RequestFacts& r,
                                       const Carrier& carrier) {
  std::optional<SpanContext> meta, headers;
  if (!r.meta_traceparent.empty())
    meta = ParseTraceparent(r.meta_traceparent, r.meta_tracestate);
  if (!carrier.traceparent.empty())
    headers = ParseTraceparent(carrier.traceparent, carrier.tracestate);
  const SpanContext* parent = meta ? &*meta : headers ? &*headers : nullptr;

  const std::string_view method = r.method.empty() ? "_OTHER" : r.method;
  std::string name(method);
  if (!r.tool.empty()) {
    name.push_back(' ');
    name.append(r.tool);
  }
  std::unique_ptr<Span> span =
      tracer.start(std::move(name), SpanKind::kServer, parent, true);
  if (!span->recording) return span;
  if (meta && headers && !sameContext(*meta, *headers))
    span->data.link = *headers;
  span->add("mcp.method.name", method);
  if (!r.tool.empty()) {
    span->add("gen_ai.tool.name", r.tool);
    span->add("gen_ai.operation.name", "execute_tool");
  }
  if (r.id != "null") span->add("jsonrpc.request.id", idText(r.id));
  const std::string_view version = !r.protocol_version.empty()
                                       ? r.protocol_version
                                       : carrier.protocol_version;
  if (!version.empty()) span->add("mcp.protocol.version", version);
  if (carrier.transport == Transport::kTcp) {
    span->add("network.transport", "tcp");
    span->add("network.protocol.name", "http");
    if (!carrier.http_version.empty())
      span->add("network.protocol.version", carrier.http_version);
  } else {
    span->add("network.transport", "pipe");
  }
  return span;
}

void EndRequestSpan(Tracer& tracer, std::unique_ptr<Span> span,
                    std::optional<int> error, bool tool_error) {
  if (span == nullptr) return;
  if (error) {
    const std::string code = std::to_string(*error);
    span->add("error.type", code);
    span->add("rpc.response.status_code", code);
    span->data.error = true;
  } else if (tool_error) {
    span->add("error.type", "tool_error");
    span->data.error = true;
  }
  tracer.end(std::move(span));
}

void EndUnansweredSpan(Tracer& tracer, std::unique_ptr<Span> span) {
  if (span == nullptr) return;
  span->add("error.type", "cancelled");
  span->data.error = true;
  tracer.end(std::move(span));
}

void ReportWait(Tracer& tracer, const Span& request, uint64_t since_ns) {
  if (!request.recording) return;
  std::unique_ptr<Span> wait = tracer.start(
      "wait for a call slot", SpanKind::kInternal, &request.context(), false);
  wait->data.start_ns = since_ns;
  tracer.end(std::move(wait));
}

std::unique_ptr<Span> StartBackendSpan(Tracer& tracer,
                                       const SpanContext& parent,
                                       std::string_view method,
                                       std::string_view address) {
  std::string full = "halvoro.v1.";
  full.append(method);
  std::unique_ptr<Span> span =
      tracer.start(full, SpanKind::kClient, &parent, false);
  if (!span->recording) return span;
  span->add("rpc.system.name", "grpc");
  span->add("rpc.method", full);
  // The names of the conventions before v1.38, which many views still read.
  span->add("rpc.system", "grpc");
  const size_t slash = full.find('/');
  span->add("rpc.service", std::string_view(full).substr(0, slash));
  // host:port, [v6]:port, or a gRPC target such as dns:///host:port.
  std::string_view target = address;
  if (const size_t scheme = target.find(":///");
      scheme != std::string_view::npos)
    target.remove_prefix(scheme + 4);
  const size_t colon = target.rfind(':');
  const size_t bracket = target.rfind(']');
  std::string_view host = target, port;
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket)) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  span->add("server.address", host);
  int64_t port_number = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || port_number > 65535) {
      port_number = 0;
      break;
    }
    port_number = port_number * 10 + (c - '0');
  }
  if (port_number > 0 && port_number <= 65535)
    span->add("server.port", port_number);
  return span;
}

void EndBackendSpan(Tracer& tracer, std::unique_ptr<Span> span, int code) {
  if (span == nullptr) return;
  const std::string name =
      code >= 0 && code < static_cast<int>(std::size(kGrpcCodes))
          ? std::string(kGrpcCodes[code])
          : std::to_string(code);
  span->add("rpc.response.status_code", name);
  span->add("rpc.grpc.status_code", static_cast<int64_t>(code));
  if (code != 0) {
    span->add("error.type", name);
    span->data.error = true;
  }
  tracer.end(std::move(span));
}

}  // namespace halvoro::mcp::trace
