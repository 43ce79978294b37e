#ifndef HALVORO_CMD_MCP_TOOLS_SELECTION_H_
#define HALVORO_CMD_MCP_TOOLS_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "cmd/mcp/tools/registry.h"

namespace halvoro::mcp {

// The operator's choice of tools: the scopes and, beside them, tools named
// one by one, tools left out, and the read-only switch.
struct ToolChoice {
  std::string scopes = "all";
  // True when the scopes came from the command line or HALVORO_MCP_SCOPES
  // rather than the built-in default.
  bool scopes_set = false;
  std::string tools = {};    // comma-separated tool names
  std::string exclude = {};  // comma-separated tool names
  bool read_only = false;
};

// The names of a comma-separated list, each trimmed of white space; empty
// items are dropped.
std::vector<std::string> splitToolNames(std::string_view list);

// The catalogue's name closest to `name` (ignoring case), or "" when none is
// close enough to be a likely typing slip.
std::string nearestToolName(std::string_view name);

// OK when every name of `list` is a tool's name. Otherwise InvalidArgument
// whose message is the line to print, for the first unknown name:
//   unknown tool "task_gett" in -tools (did you mean task_get?)
// where `where` names the setting the list came from.
absl::Status checkToolNames(std::string_view list, std::string_view where);

// The tools `choice` offers; nullopt means all of them. The rules, each
// over the one before:
//   1. Without -tools names, the scopes decide (allowedTools).
//      With them: only the named tools when the scopes were not set,
//      else the named tools beside what the scopes admit.
//   2. Excluded names are taken away.
//   3. With read_only, only tools whose readOnlyHint is true stay.
// Names that are no tool's are ignored here (checkToolNames reports them).
ToolFilter selectTools(const ToolChoice& choice);

// True when -tools names a tool, -exclude-tools names a tool, or read_only is
// set: the selection then differs from what the scopes alone would give.
bool choosesBeyondScopes(const ToolChoice& choice);

// How many of the catalogue's tools `filter` admits.
size_t countSelected(const ToolFilter& filter);

// The start-up line for a choice beyond the scopes, without the line feed:
// "MCP tools: 9 of 42 (read-only)"; the parenthesis lists the settings in
// effect among tools, exclude-tools and read-only.
std::string toolsLine(const ToolChoice& choice, const ToolFilter& filter);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_SELECTION_H_
