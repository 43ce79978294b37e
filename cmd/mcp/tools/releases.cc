// Releases, vault, audit log, server status and projects.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Projects = v1::ProjectService::Stub;
// Shared by the two release tools and projects_list, which all call the project service.
constexpr auto kProject = &KxClients::project;

ToolSpec releasesListTool() {
  return backendTool<kProject, &Projects::PrepareAsyncListReleases>(
      {.def = {.name = "releases_list",
               .description = "List releases for a project",
               .params = {requiredParam("project_id", "Project ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "releases"}},
      {fill::str("project_id")});
}

// The host sends release_id and the request carries it as id, so fill::str gets both names, field
// first.
ToolSpec releasesGetTool() {
  return backendTool<kProject, &Projects::PrepareAsyncGetRelease>(
      {.def = {.name = "releases_get",
               .description = "Get a release by id",
               .params = {requiredParam("release_id", "Release ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "releases"}},
      {fill::str("id", "release_id")});
}

// No parameters and an empty fill list: no argument of the host goes into the request. The client
// member is named in place, as no other tool here uses it.
ToolSpec vaultStatusTool() {
  return backendTool<&KxClients::vault,
                     &v1::VaultService::Stub::PrepareAsyncGetSealStatus>(
      {.def = {.name = "vault_status",
               .description = "Vault seal/health status",
               .hints = kReadOnlyHints},
       .scopes = {"read", "vault"}},
      {});
}

// Always the first 50 matching entries: no paging.
ToolSpec auditListTool() {
  // The limit is a constant of the request and not a parameter, so a host can narrow the result by
  // actor or action but cannot ask for more than 50 entries. Letting it choose would take a
  // declared parameter as well as another fill.
  return backendTool<&KxClients::audit,
                     &v1::AuditService::Stub::PrepareAsyncListAuditLog>(
      {.def =
           {.name = "audit_list",
            .description =
                "Query the audit log, optionally filtered by actor or action",
            .params = {optionalParam("actor_id", "Filter by actor (optional)"),
                       optionalParam(
                           "action",
                           "Filter by action, e.g. task.move (optional)")},
            .hints = kReadOnlyHints},
       .scopes = {"read", "audit"}},
      {fill::str("actor_id"), fill::str("action"), fill::fixed("limit", 50)});
}

// Sits in two scopes, so a setting of "admin" alone admits it, as does "read".
ToolSpec statusTool() {
  return backendTool<&KxClients::admin,
                     &v1::AdminService::Stub::PrepareAsyncGetSystemStatus>(
      {.def = {.name = "status",
               .description = "Get Halvoro server status: version, project "
                              "count, pipeline stats",
               .hints = kReadOnlyHints},
       .scopes = {"read", "admin"}},
      {});
}

// Belongs to the read scope alone. A setting such as "tasks" or "releases" leaves it out, although
// tools of those areas may need a project ID; such a setting has to add "read" or name this tool
// separately.
ToolSpec projectsListTool() {
  return backendTool<kProject, &Projects::PrepareAsyncListProjects>(
      {.def = {.name = "projects_list",
               .description = "List all projects",
               .hints = kReadOnlyHints},
       .scopes = {"read"}},
      {});
}

}  // namespace

// This order decides where the six tools stand in the registered list, after the knowledge and
// problem tools and ahead of git.
std::vector<ToolSpec> releasesTools() {
  return {releasesListTool(), releasesGetTool(), vaultStatusTool(),
          auditListTool(),    statusTool(),      projectsListTool()};
}

}  // namespace halvoro::mcp
