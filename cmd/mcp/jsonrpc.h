#ifndef HALVORO_CMD_MCP_JSONRPC_H_
#define HALVORO_CMD_MCP_JSONRPC_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "cmd/mcp/tool.h"
#include "internal/jsonw/json_writer.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline constexpr char kLatestProtocolVersion[] = "2025-11-25";
bool isSupportedProtocolVersion(std::string_view version);

// The JSON text of a request id as answers echo it: a string stays a
// string, a whole number keeps its integer form however it was spelled (7.0
// and 1e3 echo as 7 and 1000), anything else is null. Two ids name the same
// request exactly when their texts are equal.
std::string encodeId(const nlohmann::json& id);

// One decoded JSON-RPC message. Owns its id and params.
struct Envelope {
  std::string id = "null";  // encodeId() of the id; "null" when absent
  std::string method = {};
  nlohmann::json params = {};  // null when absent
  bool is_notification = false;
  bool is_response = false;  // a client's answer to a request of ours
};

// The deepest nesting of arrays and objects a message may have.
inline constexpr size_t kMaxJsonDepth = 100000;

// Decodes one input line, all of its bytes (a NUL byte is no terminator:
// it makes the line invalid JSON; so does nesting deeper than
// kMaxJsonDepth). Gives the error answer line when the line is not a usable
// message (bad JSON, not an envelope, wrong version, a notification that
// does not decode); otherwise fills *env and gives nullopt.
std::optional<std::string> decodeEnvelope(std::string_view line, Envelope* env);

// The two readers decodeEnvelope() uses, apart so that tests can hold one
// against the other. Both take a line that passed decodeEnvelope()'s checks
// for NUL bytes and depth.
//
// decodeCommonEnvelope() reads only the common shape: one object whose keys
// are "jsonrpc" (the string "2.0"), "method" (a string), "id" (absent, a
// plain integer or a string) and "params" (absent or an object), each at
// most once and in any order, where neither keys nor strings hold escapes or
// bytes outside printable ASCII. Only params is built as a JSON value. For
// such a line it fills *env exactly as decodeFullEnvelope() would and gives
// true; for any other line it gives false and leaves *env alone.
bool decodeCommonEnvelope(std::string_view line, Envelope* env);
// Reads any line through a whole JSON value; as decodeEnvelope().
std::optional<std::string> decodeFullEnvelope(std::string_view line,
                                              Envelope* env);

// The request id that a "notifications/cancelled" message names, encoded as
// encodeId() does; nullopt for any other message or when it names none.
std::optional<std::string> cancelledRequestId(const Envelope& env);

// Checks the params of a served method; gives the -32600 answer line when
// they do not decode for it.
std::optional<std::string> checkParams(const Envelope& env);

// The -32601 answer for a method that is not served.
std::string unsupportedMethodLine(const Envelope& env);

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
struct LineParts {
  std::string head = {};
  std::string body = {};
  std::string tail = {};
};

// The line appendToolAnswer() writes, with its line feed, in parts: the
// result's text (escaped, unless it already is) is the body, so that an
// escaped text of several MiB goes out from where it was rendered, never
// copied into a line of its own.
LineParts toolAnswerParts(std::string_view id, ToolResult result);

// Appends a tool definition in its tools/list form: annotations,
// description, inputSchema (properties sorted by name, required in
// declaration order, type) and name.
void appendToolDefinition(const ToolDef& def, std::string* out);

// Standard, padded Base64. The error text names the first bad byte.
absl::StatusOr<std::string> decodeBase64(std::string_view in);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_JSONRPC_H_
