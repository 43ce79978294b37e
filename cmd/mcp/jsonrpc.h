#ifndef HALVORO_CMD_MCP_JSONRPC_H_
#define HALVORO_CMD_MCP_JSONRPC_H_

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

// One decoded JSON-RPC message. Owns its id and params.
struct Envelope {
  nlohmann::json id;         // null when absent
  std::string method;
  nlohmann::json params;     // null when absent
  bool is_notification = false;
  bool is_response = false;  // a client's answer to a request of ours
};

// Decodes one input line. Gives the error answer line when the line is not
// a usable message (bad JSON, not an envelope, wrong version, a notification
// that does not decode); otherwise fills *env and gives nullopt.
std::optional<std::string> decodeEnvelope(std::string_view line, Envelope* env);

// Checks the params of a served method; gives the -32600 answer line when
// they do not decode for it.
std::optional<std::string> checkParams(const Envelope& env);

// The -32601 answer for a method that is not served.
std::string unsupportedMethodLine(const Envelope& env);

// Appends `{"jsonrpc":"2.0","id":<id>,"result":`; the caller appends the
// result and the closing brace.
void appendResultPrefix(const nlohmann::json& id, std::string* out);

// Answer lines, without their line feed.
std::string resultLine(const nlohmann::json& id, std::string_view result_json);
std::string errorLine(const nlohmann::json& id, int code, std::string_view message);

// Appends a tool definition in its tools/list form: annotations,
// description, inputSchema (properties sorted by name, required in
// declaration order, type) and name.
void appendToolDefinition(const ToolDef& def, std::string* out);

// Standard, padded Base64. The error text names the first bad byte.
absl::StatusOr<std::string> decodeBase64(std::string_view in);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_JSONRPC_H_
