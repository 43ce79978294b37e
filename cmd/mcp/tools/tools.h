#ifndef HALVORO_CMD_MCP_TOOLS_TOOLS_H_
#define HALVORO_CMD_MCP_TOOLS_TOOLS_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cmd/mcp/args.h"
#include "cmd/mcp/guardrails.h"
#include "cmd/mcp/settings.h"
#include "cmd/mcp/tool.h"

namespace halvoro::mcp {

struct KxClients;

// What a handler may consult besides its arguments. Built once at start-up;
// the pointed-to objects are shared read-only by every handler call.
struct ToolEnv {
  const Settings* settings = nullptr;
  const KxClients* kx = nullptr;
  const guardrails::Policy* policy = nullptr;
};

using ToolFn = std::function<ToolResult(const ToolEnv& env, const Args& args)>;

// A tool as its area file defines it: the definition (hints at their starting
// values) and the handler, not yet bound to an environment.
struct ToolSpec {
  ToolDef def;
  ToolFn fn;
};

// `format` with each "%s" replaced by the next of `values`, unchanged; a
// "%s" beyond the values is left as it is.
std::string fillFormat(std::string_view format,
                       std::initializer_list<std::string_view> values);

// One factory per tool, grouped by area file.

// workflow.cc
ToolSpec workflowStartTool();
ToolSpec workflowEventTool();
ToolSpec skillExecuteTool();
ToolSpec chainExecuteTool();
ToolSpec skillsListTool();

// safety.cc
ToolSpec guardrailCheckTool();
ToolSpec checkpointSaveTool();
ToolSpec errorClassifyTool();

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_TOOLS_H_
