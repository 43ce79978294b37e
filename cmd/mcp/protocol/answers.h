#ifndef HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_
#define HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_

#include <string>
#include <string_view>

#include "cmd/mcp/protocol/tool.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The id of an answer that cannot name its request.
inline constexpr std::string_view kNullId = "null";

// Answer lines, without their line feed. `id` is an encodeId() text.
std::string resultLine(std::string_view id, std::string_view result_json);
std::string errorLine(std::string_view id, int code, std::string_view message);

// Appends the answer line to a tools/call (without its line feed):
// {"jsonrpc":"2.0","id":<id>,"result":{"content":[{"type":"text","text":
// <text>}]}} with ,"isError":true after the content of an error result.
void appendToolAnswer(std::string_view id, const ToolResult& result,
                      std::string* out);

// One answer line, line feed included, in three parts written one after the
// other.
struct AnswerParts {
  std::string head = {};
  std::string body = {};
  std::string tail = {};
};

// The line appendToolAnswer() writes, with its line feed, in parts: the
// result's text (escaped, unless it already is) is the body, so that an
// escaped text of several MiB goes out from where it was rendered, never
// copied into a line of its own.
AnswerParts toolAnswerParts(std::string_view id, ToolResult result);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_
