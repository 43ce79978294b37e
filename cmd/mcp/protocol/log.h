#ifndef HALVORO_CMD_MCP_PROTOCOL_LOG_H_
#define HALVORO_CMD_MCP_PROTOCOL_LOG_H_

#include <string_view>

namespace halvoro::mcp {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (local time) to standard error
// in one write. Safe from any thread.
void logLine(std::string_view message);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_LOG_H_
