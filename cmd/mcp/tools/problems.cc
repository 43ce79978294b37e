// Root-cause problem tools.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Problems = v1::ProblemService::Stub;
constexpr auto kProblem = &KxClients::problem;
}  // namespace

ToolSpec problemsListTool() {
  return backendTool(
      {.name = "problems_list",
       .description =
           "List root-cause problems, optionally filtered by project",
       .params = {optionalParam("project_id", "Project ID (optional)")}},
      backendMethod<kProblem, &Problems::PrepareAsyncListProblems>,
      {fill::str("project_id")});
}

// Gives the problem record alone; its affected tasks are whatever the record
// holds.
ToolSpec problemsGetTool() {
  return backendTool(
      {.name = "problems_get",
       .description =
           "Get a root-cause problem by id, with the tasks it affects",
       .params = {requiredParam("id", "Problem id")}},
      backendMethod<kProblem, &Problems::PrepareAsyncGetProblem>,
      {fill::str("id")});
}

}  // namespace halvoro::mcp
