// Per-agent memory notes, kept by the server.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Memory = v1::AgentMemoryService::Stub;
// The member's address is a constant, so it can be a template argument. The four tools below pass
// it to backendTool beside a method of the Memory stub, and the two must belong to the same
// service.
constexpr auto kMemory = &KxClients::memory;

// The name is tied to the fill lists below by its text alone: renaming it here means changing each
// fill::str("agent_id") too.
ParamDef agentParam() { return requiredParam("agent_id", "Agent ID"); }
ParamDef projectParam() { return requiredParam("project_id", "Project ID"); }

// Neither the reply nor the flag is read, so the text is the same whatever the service answered.
ToolResult deleted(const google::protobuf::Message&, bool) {
  return textResult("deleted");
}

ToolSpec memorySetTool() {
  return backendTool<kMemory, &Memory::PrepareAsyncSetMemory>(
      {.def = {.name = "memory_set",
               .description = "Store a persistent note (key-value) for this "
                              "agent in a project",
               .params = {agentParam(), projectParam(),
                          requiredParam(
                              "key",
                              "Note key (e.g. error_pattern, broken_fn)"),
                          requiredParam("value", "Note content"),
                          optionalParam(
                              "category",
                              "Category: pattern, warning, feedback, note")},
               .hints = kIdempotentWriteHints},
       .scopes = {"memory"}},
      {fill::str("agent_id"), fill::str("project_id"), fill::str("key"),
       fill::str("value"), fill::str("category")});
}

// The read-only hint does not put this tool in the "read" scope. Admission follows the scopes
// list, which holds just "memory", and a registry test relies on that.
ToolSpec memoryGetTool() {
  return backendTool<kMemory, &Memory::PrepareAsyncGetMemory>(
      {.def = {.name = "memory_get",
               .description = "Get a specific agent note by key",
               .params = {agentParam(), projectParam(),
                          requiredParam("key", "Note key")},
               .hints = kReadOnlyHints},
       .scopes = {"memory"}},
      {fill::str("agent_id"), fill::str("project_id"), fill::str("key")});
}

// The limit of 50 is fixed here and is not among the params, so a caller is not told of it as an
// argument.
ToolSpec memoryListTool() {
  return backendTool<kMemory, &Memory::PrepareAsyncListMemory>(
      {.def = {.name = "memory_list",
               .description = "List all agent notes for a project",
               .params = {agentParam(), projectParam(),
                          optionalParam("category", "Filter by category")},
               .hints = kReadOnlyHints},
       .scopes = {"memory"}},
      {fill::str("agent_id"), fill::str("project_id"), fill::str("category"),
       fill::fixed("limit", 50)});
}

// Unlike the other three, this tool passes its own result function. That function yields plain
// text, which is why the definition also states the text output schema; change the two together.
ToolSpec memoryDeleteTool() {
  return backendTool<kMemory, &Memory::PrepareAsyncDeleteMemory>(
      {.def = {.name = "memory_delete",
               .description = "Delete an agent note by key",
               .params = {agentParam(), projectParam(),
                          requiredParam("key", "Note key to delete")},
               .hints = kDestructiveHints,
               .output_schema = textOutputSchema()},
       .scopes = {"memory"}},
      {fill::str("agent_id"), fill::str("project_id"), fill::str("key")},
      &deleted);
}

}  // namespace

// This order is kept in toolNames() and in the tool list of the "memory" scope.
std::vector<ToolSpec> memoryTools() {
  return {memorySetTool(), memoryGetTool(), memoryListTool(),
          memoryDeleteTool()};
}

}  // namespace halvoro::mcp
