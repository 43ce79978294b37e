#ifndef HALVORO_CMD_MCP_TOOLS_TRIM_H_
#define HALVORO_CMD_MCP_TOOLS_TRIM_H_

#include <string>
#include <string_view>

namespace halvoro::mcp {

// Removes leading and trailing Unicode white space; inner white space stays.
std::string trimSpace(std::string_view s);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_TRIM_H_
