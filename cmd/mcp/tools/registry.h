#ifndef HALVORO_CMD_MCP_TOOLS_REGISTRY_H_
#define HALVORO_CMD_MCP_TOOLS_REGISTRY_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/protocol/tool.h"
#include "cmd/mcp/tools/tools.h"

namespace halvoro::mcp {

// One scope: a word of the scopes setting and the tools it admits.
struct Scope {
  std::string_view name;
  std::vector<std::string_view> tools;  // in registration order
};

// The sixteen scopes in their fixed order, each with the tools whose
// definitions name it. "all" is not among them: it means that no filter
// applies. Built on first use, with every table below, and read-only
// afterwards; a tool that names a scope not among them is a fault of the tool
// table: the tool and the scope go to stderr and the process aborts.
const std::vector<Scope>& scopeTable();

// True when the tool of that name has the read-only hint; unknown names are
// not read-only.
bool isReadOnlyTool(std::string_view name);

// The scopes that admit the tool of that name, the narrowest first: the one
// whose other tools can change the fewest things (fewest other tools without
// the read-only hint), then the one with the fewest other tools, then table
// order. What a caller asks for to use that one tool. Empty for an unknown
// name.
std::vector<std::string_view> scopesAdmitting(std::string_view tool);

// True for a word of the scopes setting that names a scope of the table.
bool isScopeName(std::string_view name);

// Names of the tools a scopes setting admits; nullopt means no filter.
using ToolFilter = std::optional<std::set<std::string, std::less<>>>;

// Splits `scopes` at every comma and trims each piece. A piece that is exactly
// "all" gives no filter, wherever it stands; a scope name adds its tools; any
// other piece (unknown word, other case, empty) is ignored, so the result may
// be an empty set.
ToolFilter allowedTools(std::string_view scopes);

// Receives the admitted tools; the MCP server's AddTool in the program.
using ToolSink = std::function<void(ToolDef, ToolHandler)>;

// Every tool of the program in registration order (area by area, see
// tools.h), unfiltered, as its area file defines it.
std::vector<ToolSpec> allTools();

// The names of allTools(), in the same order. Built on first use and
// read-only afterwards.
const std::vector<std::string>& toolNames();

// Adds the tools that `allowed` admits (see allowedTools() and
// selectTools()) to `sink`, in registration order, each with the hints of its
// definition and its handler bound to `env`. Everything `env` points to must
// outlive every handler call.
void registerTools(const ToolSink& sink, const ToolEnv& env,
                   const ToolFilter& allowed);

inline void registerTools(Server& server, const ToolEnv& env,
                          const ToolFilter& allowed) {
  registerTools(
      [&server](ToolDef def, ToolHandler handler) {
        server.AddTool(std::move(def), std::move(handler));
      },
      env, allowed);
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_REGISTRY_H_
