#ifndef HALVORO_CMD_MCP_TRACE_OTLP_H_
#define HALVORO_CMD_MCP_TRACE_OTLP_H_

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mcp/trace/span.h"

namespace halvoro::mcp::trace {

// Who reports the spans: the resource's attributes and the instrumentation
// scope, the same for every export.
struct Reporter {
  std::vector<std::pair<std::string, std::string>> resource = {};
  std::string scope_name = {};
  std::string scope_version = {};
};

// Bytes written into room made ahead of them, which (unlike
// std::string::resize) is not cleared for each span: `bytes` is the room,
// its first `used` bytes are written.
struct SpanBuffer {
  std::string bytes = {};
  size_t used = 0;

  // At least `n` bytes of room past `used`; may move the bytes.
  char* room(size_t n);
  void append(std::string_view text);
  std::string_view view() const { return {bytes.data(), used}; }
};

// One of OTLP's two encodings of an ExportTraceServiceRequest holding spans
// under one resource and one scope: the protobuf wire form (http/protobuf)
// or the JSON form (http/json: ids in hex, enums as numbers, 64-bit
// integers as strings). Each span is written on its own, as it ends, by
// appendSpan(); an export is head(), then spans as appendSpan() wrote
// them, then tail(). Immutable once made; any thread may use it.
class Encoding {
 public:
  Encoding(const Reporter& reporter, bool json);

  // Appends `span` to *out; `first`: the first of its export.
  void appendSpan(const SpanData& span, bool first, SpanBuffer* out) const;
  // What goes before spans that take `spans_size` bytes, and after them.
  std::string head(size_t spans_size) const;
  std::string_view tail() const;
  // head() is never longer.
  size_t longestHead() const;

 private:
  bool json_ = false;
  // Protobuf: the resource and the scope fields. JSON: the whole head.
  std::string resource_;
  std::string scope_;
};

// One export holding `spans`, in each encoding.
std::string EncodeProtobuf(const Reporter& reporter,
                           std::span<const SpanData> spans);
std::string EncodeJson(const Reporter& reporter,
                       std::span<const SpanData> spans);

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_OTLP_H_
