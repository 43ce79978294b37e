#ifndef HALVORO_CMD_MCP_TOOLS_INSTRUCTIONS_H_
#define HALVORO_CMD_MCP_TOOLS_INSTRUCTIONS_H_

#include <string_view>

namespace halvoro::mcp {

// The text the agent gets as the server's instructions: how to read the
// answers (UFN rows and records with their keys and codes, JSON for the
// rest) and how to name a task. Kept under 300 tokens: a host puts it into
// every conversation.
extern const std::string_view kInstructions;

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_INSTRUCTIONS_H_
