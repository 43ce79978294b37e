#include "cmd/mcp/trace/otlp.h"

#include <cstddef>
#include <cstdint>

#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp::trace {
namespace {

// The field numbers of opentelemetry/proto/trace/v1/trace.proto and
// common/v1/common.proto that we write.
namespace field {
constexpr int kResourceSpans = 1;                 // ExportTraceServiceRequest
constexpr int kResource = 1, kScopeSpans = 2;     // ResourceSpans
constexpr int kResourceAttributes = 1;            // Resource
constexpr int kScope = 1, kSpans = 2;             // ScopeSpans
constexpr int kScopeName = 1, kScopeVersion = 2;  // InstrumentationScope
constexpr int kKey = 1, kValue = 2;               // KeyValue
constexpr int kString = 1, kBool = 2, kInt = 3;   // AnyValue
constexpr int kTraceId = 1, kSpanId = 2, kTraceState = 3,  // Span
    kParentSpanId = 4, kName = 5, kKind = 6, kStart = 7, kEnd = 8,
              kAttributes = 9, kLinks = 13, kStatus = 15, kFlags = 16;
constexpr int kLinkTraceId = 1, kLinkSpanId = 2, kLinkTraceState = 3,
              kLinkFlags = 6;   // Span.Link
constexpr int kStatusCode = 3;  // Status
}  // namespace field

// Span.flags: the W3C flags, and whether the parent (or the linked span)
// is remote.
constexpr uint32_t kHasIsRemote = 0x100, kIsRemote = 0x200;
constexpr int kStatusError = 2;

enum Wire { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

void varint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}
void tag(int number, Wire wire, std::string* out) {
  varint(static_cast<uint64_t>(number) << 3 | wire, out);
}
void bytesField(int number, std::string_view bytes, std::string* out) {
  tag(number, kLength, out);
  varint(bytes.size(), out);
  out->append(bytes);
}
void varintField(int number, uint64_t v, std::string* out) {
  tag(number, kVarint, out);
  varint(v, out);
}
void fixed64Field(int number, uint64_t v, std::string* out) {
  tag(number, kFixed64, out);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void fixed32Field(int number, uint32_t v, std::string* out) {
  tag(number, kFixed32, out);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
template <size_t N>
std::string_view idBytes(const std::array<uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A KeyValue, written in place: its sizes are known beforehand, so no
// message is built apart (spans have many attributes).
void keyValue(int number, std::string_view key, const Attribute::Value& v,
              std::string* out) {
  size_t any = 0;  // the AnyValue's size
  const std::string* text = std::get_if<std::string>(&v);
  uint64_t scalar = 0;
  if (text != nullptr) {
    any = 1 + varintSize(text->size()) + text->size();
  } else {
    scalar = std::holds_alternative<int64_t>(v)
                 ? static_cast<uint64_t>(std::get<int64_t>(v))
                 : (std::get<bool>(v) ? 1 : 0);
    any = 1 + varintSize(scalar);
  }
  const size_t kv =
      1 + varintSize(key.size()) + key.size() + 1 + varintSize(any) + any;
  tag(number, kLength, out);
  varint(kv, out);
  bytesField(field::kKey, key, out);
  tag(field::kValue, kLength, out);
  varint(any, out);
  if (text != nullptr) {
    bytesField(field::kString, *text, out);
  } else {
    varintField(std::holds_alternative<int64_t>(v) ? field::kInt : field::kBool,
                scalar, out);
  }
}

void protobufSpan(const SpanData& s, std::string* out) {
  std::string m;
  bytesField(field::kTraceId, idBytes(s.context.trace_id), &m);
  bytesField(field::kSpanId, idBytes(s.context.span_id), &m);
  if (!s.context.trace_state.empty())
    bytesField(field::kTraceState, s.context.trace_state, &m);
  if (s.parent) bytesField(field::kParentSpanId, idBytes(*s.parent), &m);
  bytesField(field::kName, s.name, &m);
  varintField(field::kKind, static_cast<uint64_t>(s.kind), &m);
  fixed64Field(field::kStart, s.start_ns, &m);
  fixed64Field(field::kEnd, s.end_ns, &m);
  for (const Attribute& a : s.attributes)
    keyValue(field::kAttributes, a.key, a.value, &m);
  if (s.link) {
    std::string link;
    bytesField(field::kLinkTraceId, idBytes(s.link->trace_id), &link);
    bytesField(field::kLinkSpanId, idBytes(s.link->span_id), &link);
    if (!s.link->trace_state.empty())
      bytesField(field::kLinkTraceState, s.link->trace_state, &link);
    fixed32Field(field::kLinkFlags, s.link->flags | kHasIsRemote | kIsRemote,
                 &link);
    bytesField(field::kLinks, link, &m);
  }
  if (s.error) {
    std::string status;
    varintField(field::kStatusCode, kStatusError, &status);
    bytesField(field::kStatus, status, &m);
  }
  uint32_t flags = s.context.flags;
  if (s.parent) flags |= kHasIsRemote | (s.parent_remote ? kIsRemote : 0);
  fixed32Field(field::kFlags, flags, &m);
  bytesField(field::kSpans, m, out);
}

void jsonHex(std::string_view key, const uint8_t* bytes, size_t n,
             std::string* out) {
  out->append(key);
  out->push_back('"');
  AppendHex(bytes, n, out);
  out->push_back('"');
}

void jsonAttributes(std::string_view key, std::span<const Attribute> attributes,
                    std::string* out) {
  out->append(key);
  out->push_back('[');
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append("{\"key\":");
    jsonw::AppendString(attributes[i].key, out);
    out->append(",\"value\":{");
    const Attribute::Value& v = attributes[i].value;
    if (const std::string* s = std::get_if<std::string>(&v)) {
      out->append("\"stringValue\":");
      jsonw::AppendString(*s, out);
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      out->append("\"intValue\":\"");
      jsonw::AppendInt(*n, out);
      out->push_back('"');
    } else {
      out->append("\"boolValue\":");
      jsonw::AppendBool(std::get<bool>(v), out);
    }
    out->append("}}");
  }
  out->push_back(']');
}

void jsonSpan(const SpanData& s, std::string* out) {
  jsonHex("{\"traceId\":", s.context.trace_id.data(), 16, out);
  jsonHex(",\"spanId\":", s.context.span_id.data(), 8, out);
  if (!s.context.trace_state.empty()) {
    out->append(",\"traceState\":");
    jsonw::AppendString(s.context.trace_state, out);
  }
  if (s.parent) jsonHex(",\"parentSpanId\":", s.parent->data(), 8, out);
  uint32_t flags = s.context.flags;
  if (s.parent) flags |= kHasIsRemote | (s.parent_remote ? kIsRemote : 0);
  out->append(",\"flags\":");
  jsonw::AppendUint(flags, out);
  out->append(",\"name\":");
  jsonw::AppendString(s.name, out);
  out->append(",\"kind\":");
  jsonw::AppendUint(static_cast<uint64_t>(s.kind), out);
  out->append(",\"startTimeUnixNano\":\"");
  jsonw::AppendUint(s.start_ns, out);
  out->append("\",\"endTimeUnixNano\":\"");
  jsonw::AppendUint(s.end_ns, out);
  out->push_back('"');
  jsonAttributes(",\"attributes\":", s.attributes, out);
  if (s.link) {
    jsonHex(",\"links\":[{\"traceId\":", s.link->trace_id.data(), 16, out);
    jsonHex(",\"spanId\":", s.link->span_id.data(), 8, out);
    if (!s.link->trace_state.empty()) {
      out->append(",\"traceState\":");
      jsonw::AppendString(s.link->trace_state, out);
    }
    out->append(",\"flags\":");
    jsonw::AppendUint(s.link->flags | kHasIsRemote | kIsRemote, out);
    out->append("}]");
  }
  if (s.error) out->append(",\"status\":{\"code\":2}");
  out->push_back('}');
}

}  // namespace

std::string EncodeProtobuf(const Reporter& reporter,
                           std::span<const SpanData> spans) {
  std::string resource;
  for (const auto& [key, value] : reporter.resource)
    keyValue(field::kResourceAttributes, key, value, &resource);
  std::string scope;
  bytesField(field::kScopeName, reporter.scope_name, &scope);
  bytesField(field::kScopeVersion, reporter.scope_version, &scope);
  std::string scope_spans;
  bytesField(field::kScope, scope, &scope_spans);
  for (const SpanData& s : spans) protobufSpan(s, &scope_spans);
  std::string resource_spans;
  bytesField(field::kResource, resource, &resource_spans);
  bytesField(field::kScopeSpans, scope_spans, &resource_spans);
  std::string out;
  bytesField(field::kResourceSpans, resource_spans, &out);
  return out;
}

std::string EncodeJson(const Reporter& reporter,
                       std::span<const SpanData> spans) {
  std::vector<Attribute> resource;
  for (const auto& [key, value] : reporter.resource)
    resource.push_back({key, value});
  std::string out = "{\"resourceSpans\":[{\"resource\":{";
  jsonAttributes("\"attributes\":", resource, &out);
  out.append("},\"scopeSpans\":[{\"scope\":{\"name\":");
  jsonw::AppendString(reporter.scope_name, &out);
  out.append(",\"version\":");
  jsonw::AppendString(reporter.scope_version, &out);
  out.append("},\"spans\":[");
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    jsonSpan(spans[i], &out);
  }
  out.append("]}]}]}");
  return out;
}

}  // namespace halvoro::mcp::trace
