// Root-cause problem tools.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Problems = v1::ProblemService::Stub;
constexpr auto kProblem = &KxClients::problem;

// The same fill::str serves this optional parameter as serves required ones; whether a host must
// send it is stated in params alone, so keep the two in step.
ToolSpec problemsListTool() {
  return backendTool<kProblem, &Problems::PrepareAsyncListProblems>(
      {.def = {.name = "problems_list",
               .description =
                   "List root-cause problems, optionally filtered by project",
               .params = {optionalParam("project_id", "Project ID (optional)")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "problems"}},
      {fill::str("project_id")});
}

// Gives the problem record alone; its affected tasks are whatever the record
// holds.
ToolSpec problemsGetTool() {
  // Argument and request field are both called id here, so one name is enough for fill::str.
  return backendTool<kProblem, &Problems::PrepareAsyncGetProblem>(
      {.def = {.name = "problems_get",
               .description =
                   "Get a root-cause problem by id, with the tasks it affects",
               .params = {requiredParam("id", "Problem id")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "problems"}},
      {fill::str("id")});
}

}  // namespace

// The registry takes this area second, so these two tools follow the knowledge tools in
// registration order.
std::vector<ToolSpec> problemsTools() {
  return {problemsListTool(), problemsGetTool()};
}

}  // namespace halvoro::mcp
