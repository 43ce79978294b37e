#ifndef HALVORO_CMD_MCP_SERVER_H_
#define HALVORO_CMD_MCP_SERVER_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "cmd/mcp/tool.h"

namespace halvoro::mcp {

// An MCP server over a pair of file descriptors: JSON-RPC 2.0, one message a
// line, tools only. Tools are added before Serve() and never change after.
class Server {
 public:
  Server(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  // Enters the tool in the table under its name (a second definition of the
  // same name replaces the first). Not thread-safe: call before Serve().
  void AddTool(ToolDef def, ToolHandler handler);

  // Serves until `in_fd` ends (OK, after every queued call is answered), a
  // SIGINT/SIGTERM arrives (Cancelled "context canceled") or reading/writing
  // fails (the error). Installs the signal handling for its own duration.
  absl::Status Serve(int in_fd, int out_fd);

 private:
  struct Tool {
    ToolDef def;
    ToolHandler handler;
  };
  friend class Session;

  std::string name_;
  std::string version_;
  std::map<std::string, Tool, std::less<>> tools_;  // byte order of names
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_SERVER_H_
