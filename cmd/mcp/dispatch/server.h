#ifndef HALVORO_CMD_MCP_DISPATCH_SERVER_H_
#define HALVORO_CMD_MCP_DISPATCH_SERVER_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/mcp/dispatch/input_check.h"
#include "cmd/mcp/protocol/tool.h"

namespace halvoro::mcp {

// The MCP server as its peers see it: its name and version, the
// instructions for the agent, and the tool table. Filled during start-up,
// before any transport serves it, and only read afterwards (by any number of
// threads).
class Server {
 public:
  struct Tool {
    ToolDef def;
    ToolHandler handler;
    InputCheck input;  // made from def.params
  };
  // Tools by name, in byte order of their names.
  using ToolTable = std::map<std::string, Tool, std::less<>>;

  Server(std::string name, std::string version);

  // Enters the tool in the table under its name (a second definition of the
  // same name replaces the first). Not thread-safe: call before serving.
  void AddTool(ToolDef def, ToolHandler handler);

  // The text given to the agent as `instructions`; empty (the start) means
  // none is given. Not thread-safe: call before serving.
  void setInstructions(std::string text) { instructions_ = std::move(text); }

  // Whether clients of a revision with typed results get them (tools'
  // outputSchema, results' structuredContent); true at the start. Not
  // thread-safe: call before serving.
  void setTypedResults(bool on) { typed_results_ = on; }
  bool typedResults() const { return typed_results_; }

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& instructions() const { return instructions_; }
  const ToolTable& tools() const { return tools_; }

  // {"name":<name>,"version":<version>} as JSON text.
  const std::string& infoJson() const { return info_json_; }
  // What ends every 2026-era result, as JSON text: the member that names
  // the server, after a comma:
  // ,"_meta":{"io.modelcontextprotocol/serverInfo":<infoJson()>}.
  const std::string& modernTrail() const { return modern_trail_; }

 private:
  std::string name_;
  std::string version_;
  std::string instructions_;
  std::string info_json_;
  std::string modern_trail_;
  bool typed_results_ = true;
  ToolTable tools_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_SERVER_H_
