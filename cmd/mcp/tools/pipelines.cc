// CI/CD pipeline tools.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using CICD = v1::CICDService::Stub;
constexpr auto kCICD = &KxClients::cicd;

// The scope words have to be among the registry's scope names; a word missing there aborts the
// process when the catalogue is first built.
ToolSpec pipelinesListTool() {
  return backendTool<kCICD, &CICD::PrepareAsyncListPipelines>(
      {.def = {.name = "pipelines_list",
               .description = "List CI/CD pipelines for a repository",
               .params = {requiredParam("repo_id", "Repository ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "pipelines"}},
      {fill::str("repo_id")});
}

// The pipeline record alone, with its jobs; no log text is fetched.
ToolSpec pipelineGetTool() {
  // The tool's argument is pipeline_id while the request field is id, hence the two names given to
  // fill::str. The one-name form, as for repo_id above, serves where both are called alike.
  return backendTool<kCICD, &CICD::PrepareAsyncGetPipeline>(
      {.def = {.name = "pipeline_get",
               .description =
                   "Get pipeline details including job statuses and logs",
               .params = {requiredParam("pipeline_id", "Pipeline ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "pipelines"}},
      {fill::str("id", "pipeline_id")});
}

}  // namespace

std::vector<ToolSpec> pipelinesTools() {
  return {pipelinesListTool(), pipelineGetTool()};
}

}  // namespace halvoro::mcp
