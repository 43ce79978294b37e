// CI/CD pipeline tools.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using CICD = v1::CICDService::Stub;
constexpr auto kCICD = &KxClients::cicd;
}  // namespace

ToolSpec pipelinesListTool() {
  return backendTool({.name = "pipelines_list",
                      .description = "List CI/CD pipelines for a repository",
                      .params = {requiredParam("repo_id", "Repository ID")}},
                     backendMethod<kCICD, &CICD::PrepareAsyncListPipelines>,
                     {fill::str("repo_id")});
}

// The pipeline record alone, with its jobs; no log text is fetched.
ToolSpec pipelineGetTool() {
  return backendTool(
      {.name = "pipeline_get",
       .description = "Get pipeline details including job statuses and logs",
       .params = {requiredParam("pipeline_id", "Pipeline ID")}},
      backendMethod<kCICD, &CICD::PrepareAsyncGetPipeline>,
      {fill::str("id", "pipeline_id")});
}

}  // namespace halvoro::mcp
