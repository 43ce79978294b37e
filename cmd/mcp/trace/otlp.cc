#include "cmd/mcp/trace/otlp.h"

#include <algorithm>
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

// The key field of one of our attributes, in a block of a fixed size so
// that writing it is one copy of a size known at compile time.
struct KeyField {
  static constexpr size_t kBlock = 32;
  std::array<char, kBlock> bytes = {};
  size_t size = 0;
};

// The KeyField of each Key, made once.
const std::array<KeyField, kKeyCount>& keyFields() {
  static const std::array<KeyField, kKeyCount> fields = [] {
    std::array<KeyField, kKeyCount> f;
    for (size_t i = 0; i < kKeyCount; ++i) {
      const std::string bytes = keyField(KeyName(static_cast<Key>(i)));
      // Our names are constants, all well under the block.
      f[i].size = std::min(bytes.size(), KeyField::kBlock);
      std::memcpy(f[i].bytes.data(), bytes.data(), f[i].size);
    }
    return f;
  }();
  return fields;
}

// A KeyValue whose key field (keyField()) is `key_field`, holding a string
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

// A span's attribute, as keyValue() writes it; the key's whole block is
// copied, the bytes past its end to be written over next (the room made
// for a span leaves a block to spare).
void attribute(const SpanData& s, const SpanData::Attribute& a,
               const KeyField& key, Writer& out) {
  using Type = SpanData::Attribute::Type;
  const bool text = a.type == Type::kText;
  const std::string_view value = text ? s.text(a.text) : std::string_view();
  const uint64_t scalar = static_cast<uint64_t>(a.number);
  const size_t any =
      1 + (text ? varintSize(value.size()) + value.size() : varintSize(scalar));
  tag(field::kAttributes, kLength, out);
  out.varint(key.size + 1 + varintSize(any) + any);
  std::memcpy(out.at, key.bytes.data(), KeyField::kBlock);
  out.at += key.size;
  out.byte(field::kValue << 3 | kLength);
  out.varint(any);
  if (text) {
    out.byte(field::kString << 3 | kLength);
    out.varint(value.size());
    out.bytes(value.data(), value.size());
  } else {
    out.byte(static_cast<uint8_t>(
        (a.type == Type::kInt ? field::kInt : field::kBool) << 3 | kVarint));
    out.varint(scalar);
  }
}

void spanBody(const SpanData& s, const std::array<KeyField, kKeyCount>& keys,
              Writer& out) {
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
    attribute(s, a, keys[static_cast<size_t>(a.key)], out);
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

// No span's message is longer: every field at its longest, and a key
// block to spare (see attribute()).
size_t spanBound(const SpanData& s,
                 const std::array<KeyField, kKeyCount>& keys) {
  // Tag and length of a field: 1 + 5 bytes at most.
  constexpr size_t kField = 6;
  // Ids, name, kind, times, status, flags.
  size_t n = (kField + 16) + (kField + 8) * 2 + kField + s.name().size() + 2 +
             9 * 2 + kField + 2 + 5 + KeyField::kBlock;
  n += kField + s.context.trace_state.size();
  if (s.link) {
    n += kField + (kField + 16) + (kField + 8) + kField +
         s.link->trace_state.size() + 5;
  }
  for (const SpanData::Attribute& a : s.attributes()) {
    n += kField + keys[static_cast<size_t>(a.key)].size + 3 * kField + 10;
    if (a.type == SpanData::Attribute::Type::kText) n += a.text.size;
  }
  return n;
}

// Appends `s` as a `spans` field of ScopeSpans, in one pass: the message
// is written after room for its length at the longest, and moved down when
// the length took less. Inlined whole, for the span of every request.
[[gnu::flatten]] void appendProtobufSpan(const SpanData& s, SpanBuffer* out) {
  const auto& keys = keyFields();
  const size_t bound = spanBound(s, keys);
  const size_t room = varintSize(bound);
  char* const field = out->room(1 + room + bound);
  char* const body = field + 1 + room;
  Writer writer{body};
  spanBody(s, keys, writer);
  const size_t size = static_cast<size_t>(writer.at - body);
  Writer head{field};
  tag(field::kSpans, kLength, head);
  head.varint(size);
  if (head.at != body) std::memmove(head.at, body, size);
  out->used += static_cast<size_t>(head.at - field) + size;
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

Encoding::Encoding(const Reporter& reporter, bool json) : json_(json) {
  if (json) {
    resource_ = "{\"resourceSpans\":[{\"resource\":{\"attributes\":[";
    for (size_t i = 0; i < reporter.resource.size(); ++i) {
      if (i > 0) resource_.push_back(',');
      jsonAttribute(reporter.resource[i].first, reporter.resource[i].second,
                    &resource_);
    }
    resource_.append("]},\"scopeSpans\":[{\"scope\":{\"name\":");
    jsonw::AppendString(reporter.scope_name, &resource_);
    resource_.append(",\"version\":");
    jsonw::AppendString(reporter.scope_version, &resource_);
    resource_.append("},\"spans\":[");
    return;
  }
  // Written twice, sized and then for real.
  auto resource = [&](auto& o) {
    for (const auto& [key, value] : reporter.resource) {
      const std::string_view text = value;
      keyValue(field::kResourceAttributes, keyField(key), &text, 0, 0, o);
    }
  };
  auto scope = [&](auto& o) {
    bytesField(field::kScopeName, reporter.scope_name, o);
    bytesField(field::kScopeVersion, reporter.scope_version, o);
  };
  Counter sizes[2];
  messageField(field::kResource, sizes[0], resource);
  messageField(field::kScope, sizes[1], scope);
  resource_.resize(sizes[0].size);
  scope_.resize(sizes[1].size);
  Writer r{resource_.data()}, sc{scope_.data()};
  messageField(field::kResource, r, resource);
  messageField(field::kScope, sc, scope);
}

char* SpanBuffer::room(size_t n) {
  if (bytes.size() - used < n)
    bytes.resize(std::max(2 * bytes.size(), used + n));
  return bytes.data() + used;
}

void SpanBuffer::append(std::string_view text) {
  if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
  used += text.size();
}

void Encoding::appendSpan(const SpanData& span, bool first,
                          SpanBuffer* out) const {
  if (!json_) {
    appendProtobufSpan(span, out);
    return;
  }
  thread_local std::string text;
  text.clear();
  if (!first) text.push_back(',');
  jsonSpan(span, &text);
  out->append(text);
}

std::string Encoding::head(size_t spans_size) const {
  if (json_) return resource_;
  // ExportTraceServiceRequest.resource_spans, holding the resource and
  // ScopeSpans, which holds the scope and then the spans.
  const size_t scope_spans = scope_.size() + spans_size;
  const size_t resource_spans =
      resource_.size() + 1 + varintSize(scope_spans) + scope_spans;
  std::string out(longestHead(), '\0');
  Writer w{out.data()};
  tag(field::kResourceSpans, kLength, w);
  w.varint(resource_spans);
  w.bytes(resource_.data(), resource_.size());
  tag(field::kScopeSpans, kLength, w);
  w.varint(scope_spans);
  w.bytes(scope_.data(), scope_.size());
  out.resize(static_cast<size_t>(w.at - out.data()));
  return out;
}

std::string_view Encoding::tail() const { return json_ ? "]}]}]}" : ""; }

size_t Encoding::longestHead() const {
  return json_ ? resource_.size()
               : 2 * (1 + 10) + resource_.size() + scope_.size();
}

namespace {

std::string encode(const Reporter& reporter, bool json,
                   std::span<const SpanData> spans) {
  const Encoding encoding(reporter, json);
  SpanBuffer body;
  for (size_t i = 0; i < spans.size(); ++i)
    encoding.appendSpan(spans[i], i == 0, &body);
  return encoding.head(body.used) + std::string(body.view()) +
         std::string(encoding.tail());
}

}  // namespace

std::string EncodeProtobuf(const Reporter& reporter,
                           std::span<const SpanData> spans) {
  return encode(reporter, false, spans);
}

std::string EncodeJson(const Reporter& reporter,
                       std::span<const SpanData> spans) {
  return encode(reporter, true, spans);
}

}  // namespace halvoro::mcp::trace
