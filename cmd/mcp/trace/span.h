#ifndef HALVORO_CMD_MCP_TRACE_SPAN_H_
#define HALVORO_CMD_MCP_TRACE_SPAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/mcp/trace/context.h"

namespace halvoro::mcp::trace {

// OTLP's span kinds, with their numbers on the wire.
enum class SpanKind : uint8_t { kInternal = 1, kServer = 2, kClient = 3 };

// One attribute. Keys are the conventions' names, texts of static storage.
struct Attribute {
  using Value = std::variant<std::string, int64_t, bool>;
  std::string_view key = {};
  Value value = {};
};

// What an ended span reports.
struct SpanData {
  SpanContext context = {};
  // The parent's span id; nullopt for a root span.
  std::optional<SpanId> parent = std::nullopt;
  bool parent_remote = false;  // the parent came from the caller
  std::string name = {};
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_ns = 0;  // Unix time
  uint64_t end_ns = 0;
  std::vector<Attribute> attributes = {};
  bool error = false;  // status ERROR; otherwise unset
  // A context the span is linked to (the transport's, beside the parent).
  std::optional<SpanContext> link = std::nullopt;
};

// A span under way. Made by the tracer (see tracer.h); one that is not
// sampled only carries its context on (recording false) and reports
// nothing. Owned by whoever ends it; not thread-safe.
struct Span {
  SpanData data = {};
  bool recording = false;

  const SpanContext& context() const { return data.context; }
  void add(std::string_view key, std::string value) {
    if (recording) data.attributes.push_back({key, std::move(value)});
  }
  void add(std::string_view key, std::string_view value) {
    if (recording) data.attributes.push_back({key, std::string(value)});
  }
  void add(std::string_view key, const char* value) {
    add(key, std::string_view(value));
  }
  void add(std::string_view key, int64_t value) {
    if (recording) data.attributes.push_back({key, value});
  }
  void add(std::string_view key, bool value) {
    if (recording) data.attributes.push_back({key, value});
  }
};

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_SPAN_H_
