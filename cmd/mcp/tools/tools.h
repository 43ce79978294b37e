#ifndef HALVORO_CMD_MCP_TOOLS_TOOLS_H_
#define HALVORO_CMD_MCP_TOOLS_TOOLS_H_

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
  // The clients of each backend connection (at least one); a call takes
  // those of its thread's lane (clientsHere()).
  std::span<const KxClients> kx = {};
  const guardrails::Policy* policy = nullptr;
  CallLoop* loop = nullptr;
};

// The handler vocabulary. The server calls a LocalHandler or an AsyncHandler
// (cmd/mcp/protocol/tool.h) with the call's JSON arguments. A tool's own
// handler is the same pair before it is bound to an environment: a LocalFn
// answers at once, an AsyncFn starts its work (a backend call) and ends
// `call` when the answer is in. registerTools() binds each to the program's
// ToolEnv.
using LocalFn = std::function<ToolResult(const ToolEnv& env, const Args& args)>;
using AsyncFn =
    std::function<void(const ToolEnv& env, const Args& args, ToolCallPtr call)>;
using ToolFn = std::variant<LocalFn, AsyncFn>;

// The hints a tool's definition takes (ToolDef::hints): one of these four.
// Every tool is open world: it reaches beyond the server.

// Reads only.
inline constexpr ToolHints kReadOnlyHints = {.read_only = true,
                                             .destructive = false};
// Adds or records something; calling it twice does it twice.
inline constexpr ToolHints kWriteHints = {.destructive = false};
// Sets something to a given state; calling it twice changes nothing more.
inline constexpr ToolHints kIdempotentWriteHints = {.destructive = false,
                                                    .idempotent = true};
// Removes something; calling it twice changes nothing more.
inline constexpr ToolHints kDestructiveHints = {.destructive = true,
                                                .idempotent = true};

// A tool with every fact about it: its definition (hints included), the
// scopes that admit it and its handler. The registry derives the catalogue,
// the scope table and the read-only set from these; nothing else lists a
// tool.
struct ToolSpec {
  ToolDef def = {};
  // Words of the scopes setting (see scopeTable()) that admit the tool; a
  // tool in the "read" scope must have kReadOnlyHints.
  std::vector<std::string_view> scopes = {};
  ToolFn fn = {};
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

// The tools of each area file, in registration order. A tool is added by
// writing it in its area file and listing it in that file's function.
std::vector<ToolSpec> knowledgeTools();  // knowledge.cc
std::vector<ToolSpec> problemsTools();   // problems.cc
// releases.cc: releases, vault, audit log, server status, projects
std::vector<ToolSpec> releasesTools();
std::vector<ToolSpec> gitTools();        // git.cc
std::vector<ToolSpec> tasksTools();      // tasks.cc
std::vector<ToolSpec> pipelinesTools();  // pipelines.cc
std::vector<ToolSpec> messagesTools();   // messages.cc
std::vector<ToolSpec> docsTools();       // docs.cc
std::vector<ToolSpec> memoryTools();     // memory.cc
std::vector<ToolSpec> workflowTools();   // workflow.cc
std::vector<ToolSpec> safetyTools();     // safety.cc

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_TOOLS_H_
