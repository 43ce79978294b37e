#ifndef HALVORO_CMD_MCP_TRACE_SPAN_H_
#define HALVORO_CMD_MCP_TRACE_SPAN_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/mcp/trace/context.h"

namespace halvoro::mcp::trace {

// OTLP's span kinds, with their numbers on the wire.
enum class SpanKind : uint8_t { kInternal = 1, kServer = 2, kClient = 3 };

// The attributes our spans carry; KeyName() gives each its conventions'
// name, which only the encoders write.
enum class Key : uint8_t {
  kMcpMethodName,
  kGenAiToolName,
  kGenAiOperationName,
  kJsonrpcRequestId,
  kMcpProtocolVersion,
  kNetworkTransport,
  kNetworkProtocolName,
  kNetworkProtocolVersion,
  kErrorType,
  kRpcResponseStatusCode,
  kRpcSystemName,
  kRpcMethod,
  kRpcSystem,
  kRpcService,
  kServerAddress,
  kServerPort,
  kRpcGrpcStatusCode,
};
inline constexpr size_t kKeyCount =
    static_cast<size_t>(Key::kRpcGrpcStatusCode) + 1;
std::string_view KeyName(Key key);

// What an ended span reports: one record of a fixed size whose texts (the
// name, attribute values) are copied into its own buffer, so that making,
// copying and queueing one costs no allocation unless a text is long (then
// it goes to `spill`) or a trace state comes with it.
struct SpanData {
  static constexpr size_t kMaxAttributes = 12;
  static constexpr size_t kTextBytes = 192;

  // Where a text of this record lies (see text()).
  struct Text {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  // Without default values, like the slots below: a span is made for
  // every request, and only what was added is ever read.
  struct Attribute {
    enum class Type : uint8_t { kText, kInt, kBool };
    Key key;
    Type type;
    Text text;       // kText
    int64_t number;  // kInt, and kBool as 0 or 1
  };

  SpanContext context = {};
  // The parent's span id; nullopt for a root span.
  std::optional<SpanId> parent = std::nullopt;
  bool parent_remote = false;  // the parent came from the caller
  bool error = false;          // status ERROR; otherwise unset
  SpanKind kind = SpanKind::kInternal;
  uint8_t attribute_count = 0;
  Text name_text = {};
  uint64_t start_ns = 0;  // Unix time
  uint64_t end_ns = 0;
  // A context the span is linked to (the transport's, beside the parent).
  std::optional<SpanContext> link = std::nullopt;
  std::array<Attribute, kMaxAttributes> attribute_slots;  // attribute_count
  uint32_t text_used = 0;
  std::array<char, kTextBytes> text_bytes;  // text_used
  std::string spill = {};  // texts that did not fit in text_bytes

  std::string_view name() const { return text(name_text); }
  std::span<const Attribute> attributes() const {
    return {attribute_slots.data(), attribute_count};
  }
  std::string_view text(Text t) const {
    if (t.offset < kTextBytes) return {text_bytes.data() + t.offset, t.size};
    return std::string_view(spill).substr(t.offset - kTextBytes, t.size);
  }

  // Copies `text`, or the concatenation of `parts`, into the record.
  Text store(std::string_view text) {
    if (text.size() > kTextBytes - text_used) [[unlikely]]
      return store({text});
    const Text t{.offset = text_used,
                 .size = static_cast<uint32_t>(text.size())};
    if (!text.empty())
      std::memcpy(text_bytes.data() + text_used, text.data(), text.size());
    text_used += t.size;
    return t;
  }
  Text store(std::initializer_list<std::string_view> parts);
  void setName(std::initializer_list<std::string_view> parts) {
    name_text = store(parts);
  }
  // A span holds at most kMaxAttributes; ours never carry more, and any
  // beyond are left out.
  void add(Key key, std::string_view value) {
    if (attribute_count < kMaxAttributes)
      push({key, Attribute::Type::kText, store(value), 0});
  }
  void add(Key key, const char* value) { add(key, std::string_view(value)); }
  // A text already stored, such as a part of the name.
  void add(Key key, Text text) { push({key, Attribute::Type::kText, text, 0}); }
  void add(Key key, int64_t value) {
    push({key, Attribute::Type::kInt, {}, value});
  }
  void add(Key key, bool value) {
    push({key, Attribute::Type::kBool, {}, value ? 1 : 0});
  }

 private:
  void push(const Attribute& a) {
    if (attribute_count < kMaxAttributes)
      attribute_slots[attribute_count++] = a;
  }
};

// A span under way. Made by the tracer (see tracer.h); one that is not
// sampled only carries its context on (recording false) and reports
// nothing. Owned by whoever ends it; not thread-safe.
struct Span {
  SpanData data;  // not `= {}`, which would clear its slots
  bool recording = false;

  const SpanContext& context() const { return data.context; }
  void add(Key key, std::string_view value) {
    if (recording) data.add(key, value);
  }
  void add(Key key, SpanData::Text text) {
    if (recording) data.add(key, text);
  }
  // Without it a literal would pick the bool form.
  void add(Key key, const char* value) { add(key, std::string_view(value)); }
  void add(Key key, int64_t value) {
    if (recording) data.add(key, value);
  }
  void add(Key key, bool value) {
    if (recording) data.add(key, value);
  }
};

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_SPAN_H_
