#include "cmd/mcp/trace/otlp.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

size_t varintSize(uint64_t v) {
  if (v < 0x80) [[likely]]
    return 1;
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The two ends of writing a message: Counter gives its size, Writer writes
// it into room already made. A message is written by one template for both,
// so that its size and its bytes cannot differ.
struct Counter {
  size_t size = 0;
  void byte(uint8_t) { ++size; }
  void bytes(const void*, size_t n) { size += n; }
  void varint(uint64_t v) { size += varintSize(v); }
};
struct Writer {
  char* at = nullptr;
  void byte(uint8_t b) { *at++ = static_cast<char>(b); }
  void bytes(const void* p, size_t n) {
    if (n > 0) std::memcpy(at, p, n);
    at += n;
  }
  void varint(uint64_t v) {
    while (v >= 0x80) [[unlikely]] {
        byte(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
      }
    byte(static_cast<uint8_t>(v));
  }
};

template <typename Out>
void tag(int number, Wire wire, Out& out) {
  out.varint(static_cast<uint64_t>(number) << 3 | wire);
}
template <typename Out>
void bytesField(int number, std::string_view bytes, Out& out) {
  tag(number, kLength, out);
  out.varint(bytes.size());
  out.bytes(bytes.data(), bytes.size());
}
template <typename Out>
void varintField(int number, uint64_t v, Out& out) {
  tag(number, kVarint, out);
  out.varint(v);
}
template <typename Out, typename T>
void fixedField(int number, T v, Out& out) {
  static_assert(std::endian::native == std::endian::little);
  tag(number, sizeof(T) == 8 ? kFixed64 : kFixed32, out);
  out.bytes(&v, sizeof(T));
}
// A length-delimited field holding the message `write(out)` writes.
template <typename Out, typename Fn>
void messageField(int number, Out& out, Fn write) {
  Counter counter;
  write(counter);
  tag(number, kLength, out);
  out.varint(counter.size);
  write(out);
}
template <size_t N>
std::string_view idBytes(const std::array<uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

// The key field of a KeyValue: its tag, its length and the name.
std::string keyField(std::string_view name) {
  std::string f(1 + varintSize(name.size()) + name.size(), '\0');
  Writer w{f.data()};
  bytesField(field::kKey, name, w);
  return f;
}

// keyField() of each Key, made once.
const std::array<std::string, kKeyCount>& keyFields() {
  static const std::array<std::string, kKeyCount> fields = [] {
    std::array<std::string, kKeyCount> f;
    for (size_t i = 0; i < kKeyCount; ++i)
      f[i] = keyField(KeyName(static_cast<Key>(i)));
    return f;
  }();
  return fields;
}

// A KeyValue whose key field (keyFields()) is `key_field`, holding a string
// (`text`) or else the int or bool `scalar` in AnyValue's field `any_field`.
template <typename Out>
void keyValue(int number, std::string_view key_field,
              const std::string_view* text, int any_field, uint64_t scalar,
              Out& out) {
  const size_t value = text != nullptr ? text->size() : scalar;
  const size_t any =
      1 + varintSize(value) + (text != nullptr ? text->size() : 0);
  const size_t kv = key_field.size() + 1 + varintSize(any) + any;
  tag(number, kLength, out);
  out.varint(kv);
  if constexpr (std::is_same_v<Out, Counter>) {
    out.size += kv;
  } else {
    out.bytes(key_field.data(), key_field.size());
    out.byte(field::kValue << 3 | kLength);
    out.varint(any);
    if (text != nullptr) {
      out.byte(field::kString << 3 | kLength);
      out.varint(text->size());
      out.bytes(text->data(), text->size());
    } else {
      out.byte(static_cast<uint8_t>(any_field << 3 | kVarint));
      out.varint(scalar);
    }
  }
}

template <typename Out>
void attribute(const SpanData& s, const SpanData::Attribute& a,
               const std::array<std::string, kKeyCount>& key_fields, Out& out) {
  using Type = SpanData::Attribute::Type;
  const std::string_view key_field = key_fields[static_cast<size_t>(a.key)];
  if (a.type == Type::kText) {
    const std::string_view text = s.text(a.text);
    keyValue(field::kAttributes, key_field, &text, 0, 0, out);
  } else {
    keyValue(field::kAttributes, key_field, nullptr,
             a.type == Type::kInt ? field::kInt : field::kBool,
             static_cast<uint64_t>(a.number), out);
  }
}

template <typename Out>
void spanBody(const SpanData& s,
              const std::array<std::string, kKeyCount>& key_fields, Out& out) {
  bytesField(field::kTraceId, idBytes(s.context.trace_id), out);
  bytesField(field::kSpanId, idBytes(s.context.span_id), out);
  if (!s.context.trace_state.empty())
    bytesField(field::kTraceState, s.context.trace_state, out);
  if (s.parent) bytesField(field::kParentSpanId, idBytes(*s.parent), out);
  bytesField(field::kName, s.name(), out);
  varintField(field::kKind, static_cast<uint64_t>(s.kind), out);
  fixedField(field::kStart, s.start_ns, out);
  fixedField(field::kEnd, s.end_ns, out);
  for (const SpanData::Attribute& a : s.attributes())
    attribute(s, a, key_fields, out);
  if (s.link) {
    const SpanContext& link = *s.link;
    messageField(field::kLinks, out, [&](auto& o) {
      bytesField(field::kLinkTraceId, idBytes(link.trace_id), o);
      bytesField(field::kLinkSpanId, idBytes(link.span_id), o);
      if (!link.trace_state.empty())
        bytesField(field::kLinkTraceState, link.trace_state, o);
      fixedField(field::kLinkFlags,
                 static_cast<uint32_t>(link.flags | kHasIsRemote | kIsRemote),
                 o);
    });
  }
  if (s.error) {
    messageField(field::kStatus, out, [](auto& o) {
      varintField(field::kStatusCode, kStatusError, o);
    });
  }
  uint32_t flags = s.context.flags;
  if (s.parent) flags |= kHasIsRemote | (s.parent_remote ? kIsRemote : 0);
  fixedField(field::kFlags, flags, out);
}

// The ExportTraceServiceRequest's ResourceSpans without its own tag and
// length; `span_sizes` holds the size of each span's message.
template <typename Out>
void resourceSpans(const Reporter& reporter, std::span<const SpanData> spans,
                   std::span<const size_t> span_sizes, Out& out) {
  messageField(field::kResource, out, [&](auto& o) {
    for (const auto& [key, value] : reporter.resource) {
      const std::string_view text = value;
      keyValue(field::kResourceAttributes, keyField(key), &text, 0, 0, o);
    }
  });
  messageField(field::kScopeSpans, out, [&](auto& o) {
    messageField(field::kScope, o, [&](auto& scope) {
      bytesField(field::kScopeName, reporter.scope_name, scope);
      bytesField(field::kScopeVersion, reporter.scope_version, scope);
    });
    if constexpr (std::is_same_v<std::decay_t<decltype(o)>, Counter>) {
      for (size_t n : span_sizes) {
        tag(field::kSpans, kLength, o);
        o.varint(n);
        o.size += n;
      }
    } else {
      const auto& key_fields = keyFields();
      for (size_t i = 0; i < spans.size(); ++i) {
        tag(field::kSpans, kLength, o);
        o.varint(span_sizes[i]);
        spanBody(spans[i], key_fields, o);
      }
    }
  });
}

void jsonHex(std::string_view key, const uint8_t* bytes, size_t n,
             std::string* out) {
  out->append(key);
  out->push_back('"');
  AppendHex(bytes, n, out);
  out->push_back('"');
}

void jsonAttribute(std::string_view key, std::string_view text,
                   std::string* out) {
  out->append("{\"key\":");
  jsonw::AppendString(key, out);
  out->append(",\"value\":{\"stringValue\":");
  jsonw::AppendString(text, out);
  out->append("}}");
}

void jsonAttributes(const SpanData& s, std::string* out) {
  using Type = SpanData::Attribute::Type;
  out->append(",\"attributes\":[");
  bool first = true;
  for (const SpanData::Attribute& a : s.attributes()) {
    if (!first) out->push_back(',');
    first = false;
    if (a.type == Type::kText) {
      jsonAttribute(KeyName(a.key), s.text(a.text), out);
      continue;
    }
    out->append("{\"key\":");
    jsonw::AppendString(KeyName(a.key), out);
    if (a.type == Type::kInt) {
      out->append(",\"value\":{\"intValue\":\"");
      jsonw::AppendInt(a.number, out);
      out->push_back('"');
    } else {
      out->append(",\"value\":{\"boolValue\":");
      jsonw::AppendBool(a.number != 0, out);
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
  jsonw::AppendString(s.name(), out);
  out->append(",\"kind\":");
  jsonw::AppendUint(static_cast<uint64_t>(s.kind), out);
  out->append(",\"startTimeUnixNano\":\"");
  jsonw::AppendUint(s.start_ns, out);
  out->append("\",\"endTimeUnixNano\":\"");
  jsonw::AppendUint(s.end_ns, out);
  out->push_back('"');
  jsonAttributes(s, out);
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
  // Every span is sized once here and written once below; the messages
  // around them are sized from these.
  std::vector<size_t> sizes(spans.size());
  const auto& key_fields = keyFields();
  for (size_t i = 0; i < spans.size(); ++i) {
    Counter counter;
    spanBody(spans[i], key_fields, counter);
    sizes[i] = counter.size;
  }
  Counter counter;
  resourceSpans(reporter, spans, sizes, counter);
  Counter total;
  tag(field::kResourceSpans, kLength, total);
  total.varint(counter.size);
  total.size += counter.size;
  std::string out(total.size, '\0');
  Writer writer{out.data()};
  tag(field::kResourceSpans, kLength, writer);
  writer.varint(counter.size);
  resourceSpans(reporter, spans, sizes, writer);
  return out;
}

std::string EncodeJson(const Reporter& reporter,
                       std::span<const SpanData> spans) {
  std::string out = "{\"resourceSpans\":[{\"resource\":{\"attributes\":[";
  for (size_t i = 0; i < reporter.resource.size(); ++i) {
    if (i > 0) out.push_back(',');
    jsonAttribute(reporter.resource[i].first, reporter.resource[i].second,
                  &out);
  }
  out.append("]},\"scopeSpans\":[{\"scope\":{\"name\":");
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
