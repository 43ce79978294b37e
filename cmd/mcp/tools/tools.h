#ifndef HALVORO_CMD_MCP_TOOLS_TOOLS_H_
#define HALVORO_CMD_MCP_TOOLS_TOOLS_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cmd/mcp/backend/settings.h"
#include "cmd/mcp/protocol/tool.h"
#include "cmd/mcp/tools/args.h"
#include "cmd/mcp/tools/guardrails.h"

namespace halvoro::mcp {

class CallLoop;
struct KxClients;

// What a handler may consult besides its arguments. Built once at start-up;
// the pointed-to objects are shared by every handler call: all read-only
// but the loop, on which backend calls complete.
struct ToolEnv {
  const Settings* settings = nullptr;
  const KxClients* kx = nullptr;
  const guardrails::Policy* policy = nullptr;
  CallLoop* loop = nullptr;
};

// A local tool answers at once; a backend tool starts its call and ends
// `call` when the answer is in.
using LocalFn = std::function<ToolResult(const ToolEnv& env, const Args& args)>;
using BackendFn =
    std::function<void(const ToolEnv& env, const Args& args, ToolCallPtr call)>;
using ToolFn = std::variant<LocalFn, BackendFn>;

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

// Schema parameters of type string.
inline ParamDef requiredParam(std::string name, std::string description) {
  return {.name = std::move(name),
          .description = std::move(description),
          .required = true};
}
inline ParamDef optionalParam(std::string name, std::string description) {
  return {.name = std::move(name), .description = std::move(description)};
}

// One factory per tool, grouped by area file, in registration order within
// each file.

// knowledge.cc
ToolSpec notesSearchTool();
ToolSpec notesGetTool();
ToolSpec notesBacklinksTool();

// problems.cc
ToolSpec problemsListTool();
ToolSpec problemsGetTool();

// releases.cc: releases, vault, audit log, server status, projects
ToolSpec releasesListTool();
ToolSpec releasesGetTool();
ToolSpec vaultStatusTool();
ToolSpec auditListTool();
ToolSpec statusTool();
ToolSpec projectsListTool();

// git.cc
ToolSpec prGetTool();
ToolSpec reposListTool();
ToolSpec repoBranchesTool();
ToolSpec repoCommitsTool();
ToolSpec repoDiffTool();
ToolSpec repoFileTool();
ToolSpec prListTool();
ToolSpec prCreateTool();

// tasks.cc
ToolSpec tasksListTool();
ToolSpec taskCreateTool();
ToolSpec taskGetTool();
ToolSpec taskMoveTool();
ToolSpec boardTool();

// pipelines.cc
ToolSpec pipelinesListTool();
ToolSpec pipelineGetTool();

// messages.cc
ToolSpec messageSendTool();
ToolSpec messageHistoryTool();

// docs.cc
ToolSpec docsListTool();
ToolSpec docsReadTool();

// memory.cc
ToolSpec memorySetTool();
ToolSpec memoryGetTool();
ToolSpec memoryListTool();
ToolSpec memoryDeleteTool();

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
