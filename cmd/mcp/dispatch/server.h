#ifndef HALVORO_CMD_MCP_DISPATCH_SERVER_H_
#define HALVORO_CMD_MCP_DISPATCH_SERVER_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/mcp/protocol/tool.h"

namespace halvoro::mcp {

// The MCP server as its peers see it: its name and version, and the tool
// table. Filled during start-up, before any transport serves it, and only
// read afterwards (by any number of threads).
class Server {
 public:
  struct Tool {
    ToolDef def;
    ToolHandler handler;
  };
  // Tools by name, in byte order of their names.
  using ToolTable = std::map<std::string, Tool, std::less<>>;

  Server(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  // Enters the tool in the table under its name (a second definition of the
  // same name replaces the first). Not thread-safe: call before serving.
  void AddTool(ToolDef def, ToolHandler handler) {
    std::string key = def.name;
    tools_.insert_or_assign(std::move(key),
                            Tool{std::move(def), std::move(handler)});
  }

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const ToolTable& tools() const { return tools_; }

 private:
  std::string name_;
  std::string version_;
  ToolTable tools_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_SERVER_H_
