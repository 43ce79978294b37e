#ifndef HALVORO_CMD_MCP_BACKEND_SETTINGS_H_
#define HALVORO_CMD_MCP_BACKEND_SETTINGS_H_

#include <chrono>
#include <string>

namespace halvoro::mcp {

inline constexpr std::chrono::nanoseconds kDefaultCallTimeout =
    std::chrono::seconds(120);

// The process-wide settings. Fixed during start-up, before serving
// begins, and only read afterwards (from any thread, without locks).
struct Settings {
  std::string addr = {};
  std::string token = {};
  bool insecure = false;
  std::string scopes = {};
  std::string agent_id = {};
  // How long a backend call may take before it is cancelled; zero: no limit.
  std::chrono::nanoseconds call_timeout = kDefaultCallTimeout;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_BACKEND_SETTINGS_H_
