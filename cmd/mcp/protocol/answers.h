#ifndef HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_
#define HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_

#include <cstdint>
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
// An error of the server or its transport rather than of the request, in
// JSON-RPC's range for servers.
inline constexpr int kTransportError = -32000;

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
  // The client takes typed results: a successful tools/call result carries
  // its data as structuredContent (before its content).
  bool structured = false;
};

// How a tools/call ended, said by whatever ended it.
enum class CallOutcome : uint8_t {
  // It never ran: an unknown tool, bad params, or a request refused before
  // dispatch (its headers, its token's scopes, its caller's rate). What an
  // answer says unless its maker says otherwise.
  kInvalid,
  kOk,            // the tool ran and succeeded
  kError,         // the tool ran and reported a failure of its own work
  kBusy,          // it found every place taken, or no memory, and never ran
  kUnauthorized,  // the backend refused the caller's token
};

// What a transport needs to know of an answer besides its bytes, said by
// whoever made it: no transport reads an answer's text back.
struct AnswerFacts {
  // The JSON-RPC error code of an error answer; nullopt for a result.
  std::optional<int> error = std::nullopt;
  // A tools/call result that reports a failure of the tool's own work.
  bool tool_error = false;
  // The tool a tools/call named, as the tool table names it; empty when the
  // call named no tool served here.
  std::string_view tool = {};
  // For a tools/call: how it ended.
  CallOutcome outcome = CallOutcome::kInvalid;
};

// One answer line, without its line feed, and its facts.
struct Answer {
  std::string line = {};
  AnswerFacts facts = {};
};

// Answer lines, without their line feed. `id` is an encodeId() text.
std::string resultLine(std::string_view id, std::string_view result_json);
std::string errorLine(std::string_view id, int code, std::string_view message);
// An error with a `data` member, given as JSON text.
std::string errorLine(std::string_view id, int code, std::string_view message,
                      std::string_view data_json);

// The same lines as answers that know what they are.
inline Answer resultAnswer(std::string_view id, std::string_view result_json) {
  return {.line = resultLine(id, result_json)};
}
inline Answer errorAnswer(std::string_view id, int code,
                          std::string_view message,
                          std::string_view data_json = {}) {
  return {.line = errorLine(id, code, message, data_json),
          .facts = {.error = code}};
}

// Appends the answer line to a tools/call (without its line feed):
// {"jsonrpc":"2.0","id":<id>,"result":{<lead>"content":[{"type":"text",
// "text":<text>}]<trail>}} with ,"isError":true after the content of an
// error result. When the frame is structured and the result is a success
// with data, "structuredContent":<data>, comes right after <lead>.
void appendToolAnswer(std::string_view id, const ToolResult& result,
                      const ResultFrame& frame, std::string* out);
inline void appendToolAnswer(std::string_view id, const ToolResult& result,
                             std::string* out) {
  appendToolAnswer(id, result, ResultFrame{}, out);
}

// One answer line, line feed included, in three parts written one after the
// other, and its facts.
struct AnswerParts {
  std::string head = {};
  std::string body = {};
  std::string tail = {};
  AnswerFacts facts = {};
};

// The line appendToolAnswer() writes, with its line feed, in parts: the
// result's text (escaped, unless it already is) is the body, so that an
// escaped text of several MiB goes out from where it was rendered, never
// copied into a line of its own.
// The facts tell the result's error flag and whether the backend refused
// the caller's token; the caller adds the tool's name.
AnswerParts toolAnswerParts(std::string_view id, ToolResult result,
                            const ResultFrame& frame = {});
// The facts of a tools/call answered with `result`.
inline AnswerFacts toolFacts(const ToolResult& result, std::string_view tool) {
  return {.tool_error = result.is_error,
          .tool = tool,
          .outcome = result.token_refused ? CallOutcome::kUnauthorized
                     : result.is_error    ? CallOutcome::kError
                                          : CallOutcome::kOk};
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_ANSWERS_H_
