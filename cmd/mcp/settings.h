#ifndef HALVORO_CMD_MCP_SETTINGS_H_
#define HALVORO_CMD_MCP_SETTINGS_H_

#include <string>

namespace halvoro::mcp {

// The five process-wide settings. Fixed during start-up, before serving
// begins, and only read afterwards (from any thread, without locks).
struct Settings {
  std::string addr = {};
  std::string token = {};
  bool insecure = false;
  std::string scopes = {};
  std::string agent_id = {};
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_SETTINGS_H_
