#ifndef HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_
#define HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_

#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/protocol/tool.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {

// JSON-RPC error codes, and the one of MCP's own that this server sends.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// The id of an answer that cannot name its request.
inline constexpr std::string_view kNullId = "null";

// What a result carries besides its own members, which depends on the
// protocol era of its request: `lead` is written right after the result's
// opening brace (members and their trailing comma), `trail` right before its
// closing brace (a leading comma and members). Both are empty for the
// 2025 era. The texts are borrowed: they must outlive every answer made
// with the frame.
struct ResultFrame {
  std::string_view lead = {};
  std::string_view trail = {};
};

// Answer lines, without their line feed. `id` is an encodeId() text.
std::string resultLine(std::string_view id, std::string_view result_json);
std::string errorLine(std::string_view id, int code, std::string_view message);
// An error with a `data` member, given as JSON text.
std::string errorLine(std::string_view id, int code, std::string_view message,
                      std::string_view data_json);

// The error code of an answer line that errorLine() wrote; nullopt for a
// result line (or any other text).
std::optional<int> errorCodeOf(std::string_view line);

// Appends the answer line to a tools/call (without its line feed):
// {"jsonrpc":"2.0","id":<id>,"result":{<lead>"content":[{"type":"text",
// "text":<text>}]<trail>}} with ,"isError":true after the content of an
// error result.
void appendToolAnswer(std::string_view id, const ToolResult& result,
                      const ResultFrame& frame, std::string* out);
inline void appendToolAnswer(std::string_view id, const ToolResult& result,
                             std::string* out) {
  appendToolAnswer(id, result, ResultFrame{}, out);
}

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
AnswerParts toolAnswerParts(std::string_view id, ToolResult result,
                            const ResultFrame& frame = {});

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_
