// Releases, vault, audit log, server status and projects.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Projects = v1::ProjectService::Stub;
constexpr auto kProject = &KxClients::project;
}  // namespace

ToolSpec releasesListTool() {
  return backendTool(
      {.name = "releases_list",
       .description = "List releases for a project",
       .params = {requiredParam("project_id", "Project ID")}},
      backendMethod<kProject, &Projects::PrepareAsyncListReleases>,
      {fill::str("project_id")});
}

ToolSpec releasesGetTool() {
  return backendTool({.name = "releases_get",
                      .description = "Get a release by id",
                      .params = {requiredParam("release_id", "Release ID")}},
                     backendMethod<kProject, &Projects::PrepareAsyncGetRelease>,
                     {fill::str("id", "release_id")});
}

ToolSpec vaultStatusTool() {
  return backendTool(
      {.name = "vault_status", .description = "Vault seal/health status"},
      backendMethod<&KxClients::vault,
                    &v1::VaultService::Stub::PrepareAsyncGetSealStatus>,
      {});
}

// Always the first 50 matching entries: no paging.
ToolSpec auditListTool() {
  return backendTool(
      {.name = "audit_list",
       .description =
           "Query the audit log, optionally filtered by actor or action",
       .params = {optionalParam("actor_id", "Filter by actor (optional)"),
                  optionalParam(
                      "action",
                      "Filter by action, e.g. task.move (optional)")}},
      backendMethod<&KxClients::audit,
                    &v1::AuditService::Stub::PrepareAsyncListAuditLog>,
      {fill::str("actor_id"), fill::str("action"), fill::fixed("limit", 50)});
}

ToolSpec statusTool() {
  return backendTool(
      {.name = "status",
       .description =
           "Get Halvoro server status: version, project count, pipeline stats"},
      backendMethod<&KxClients::admin,
                    &v1::AdminService::Stub::PrepareAsyncGetSystemStatus>,
      {});
}

ToolSpec projectsListTool() {
  return backendTool(
      {.name = "projects_list", .description = "List all projects"},
      backendMethod<kProject, &Projects::PrepareAsyncListProjects>, {});
}

}  // namespace halvoro::mcp
