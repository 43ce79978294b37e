// Task tools. task_get and task_move also take short task references (a
// #number or an id prefix), resolved within HALVORO_PROJECT.

#include <cstdint>
#include <string_view>
#include <utility>

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Tasks = v1::TaskService::Stub;
// The client member that all the tools below call through; its stub must be the one whose methods
// Tasks names.
constexpr auto kTask = &KxClients::task;

// Shared by the two tools that take short references. The 8 digits are advice to the caller:
// findTask accepts a prefix of any length that fits one task only.
constexpr char kTaskRefHelp[] =
    "Task UUID, #number, or 8-hex id prefix (#number/prefix resolved within "
    "HALVORO_PROJECT)";

// Priority words, compared exactly; anything else is medium.
constexpr std::pair<std::string_view, int32_t> kPriorities[] = {
    {"low", 0}, {"medium", 1}, {"high", 2}, {"critical", 3}};
// Equals the number of "medium" in the table above; the two must change together.
constexpr int32_t kDefaultPriority = 1;

// The comparison heeds case: "critical" gives 3, but "High" matches no entry and gives 1, as an
// empty word does.
int32_t priorityNumber(const Args& args) {
  const std::string word = args.str("priority");
  for (const auto& [name, number] : kPriorities) {
    if (word == name) return number;
  }
  return kDefaultPriority;
}

// Only an empty type is replaced. Any other word, even one the tool's description does not list,
// goes to the server unchanged.
std::string taskType(const ToolEnv&, const Args& args) {
  std::string type = args.str("type");
  return type.empty() ? "task" : type;
}

// No filter and no paging: whatever the server lists for the project.
ToolSpec tasksListTool() {
  // An argument appears twice in a tool: in `params`, which tells the caller about it, and in the
  // list of fills, which puts it into the request. A new one needs both entries.
  return backendTool<kTask, &Tasks::PrepareAsyncListTasks>(
      {.def = {.name = "tasks_list",
               .description =
                   "List tasks for a project (backlog, in_progress, done)",
               .params = {requiredParam("project_id", "Project ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "tasks"}},
      {fill::str("project_id")});
}

// The defaults are settled on this side: an empty type is sent as "task" and an unknown priority
// as 1. The hints are not the idempotent ones, since a repeated call creates a second task.
ToolSpec taskCreateTool() {
  return backendTool<kTask, &Tasks::PrepareAsyncCreateTask>(
      {.def = {.name = "task_create",
               .description = "Create a new task in a project",
               .params = {requiredParam("project_id", "Project ID"),
                          requiredParam("title", "Task title"),
                          optionalParam(
                              "type",
                              "Task type: task, bug, feature (default: task)"),
                          optionalParam("priority",
                                        "Priority: low, medium, high, critical "
                                        "(default: medium)")},
               .hints = kWriteHints},
       .scopes = {"write", "tasks"}},
      {fill::str("project_id"), fill::str("title"),
       fill::text("type", &taskType),
       fill::number("priority", &priorityNumber)});
}

// taskRef stands where the other tools use a plain string fill, so "#12" can become a full id
// before GetTask is sent. A reference that fits no single task is sent as it was typed, and the
// caller sees the server's answer to it.
ToolSpec taskGetTool() {
  return backendTool<kTask, &Tasks::PrepareAsyncGetTask>(
      {.def = {.name = "task_get",
               .description = "Get task details including description, status, "
                              "assignee",
               .params = {requiredParam("task_id", kTaskRefHelp)},
               .hints = kReadOnlyHints},
       .scopes = {"read", "tasks"}},
      {fill::taskRef("task_id")});
}

// The status word travels unchecked; the server decides.
ToolSpec taskMoveTool() {
  // Marked idempotent because the call names the status to reach, not a step to take: moving a
  // task to "done" twice leaves it in "done".
  return backendTool<kTask, &Tasks::PrepareAsyncMoveTask>(
      {.def = {.name = "task_move",
               .description =
                   "Move task to a different status on the Kanban board",
               .params = {requiredParam("task_id", kTaskRefHelp),
                          requiredParam(
                              "status",
                              "Target status: backlog, todo, in_progress, "
                              "review, done, cancelled")},
               .hints = kIdempotentWriteHints},
       .scopes = {"write", "tasks"}},
      {fill::taskRef("task_id"), fill::str("status")});
}

// Like the other tools in the "read" scope, this must keep kReadOnlyHints. It takes a project id
// directly and does not fall back to HALVORO_PROJECT.
ToolSpec boardTool() {
  return backendTool<kTask, &Tasks::PrepareAsyncGetBoard>(
      {.def = {.name = "board",
               .description = "Get Kanban board state for a project \u2014 all "
                              "columns with tasks",
               .params = {requiredParam("project_id", "Project ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "tasks"}},
      {fill::str("project_id")});
}

}  // namespace

// The order here is the registration order, and a tool left out of this list is not registered.
std::vector<ToolSpec> tasksTools() {
  return {tasksListTool(), taskCreateTool(), taskGetTool(), taskMoveTool(),
          boardTool()};
}

}  // namespace halvoro::mcp
