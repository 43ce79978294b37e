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

// An ExportTraceServiceRequest of OTLP holding `spans` under one resource
// and one scope: the protobuf wire form (http/protobuf) ...
std::string EncodeProtobuf(const Reporter& reporter,
                           std::span<const SpanData> spans);
// ... and OTLP's JSON form (http/json): ids in hex, enums as numbers,
// 64-bit integers as strings.
std::string EncodeJson(const Reporter& reporter,
                       std::span<const SpanData> spans);

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_OTLP_H_
