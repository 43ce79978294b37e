#ifndef HALVORO_CMD_MCP_DISPATCH_METHODS_H_
#define HALVORO_CMD_MCP_DISPATCH_METHODS_H_

#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/protocol/envelope.h"
#include "cmd/mcp/protocol/tool.h"

namespace halvoro::mcp {

inline constexpr char kLatestProtocolVersion[] = "2025-11-25";
bool isSupportedProtocolVersion(std::string_view version);

// Checks the params of a served method; gives the -32600 answer line when
// they do not decode for it.
std::optional<std::string> checkParams(const Envelope& env);

// The -32601 answer for a method that is not served.
std::string unsupportedMethodLine(const Envelope& env);

// Appends a tool definition in its tools/list form: annotations,
// description, inputSchema (properties sorted by name, required in
// declaration order, type) and name.
void appendToolDefinition(const ToolDef& def, std::string* out);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_METHODS_H_
