// Git repositories and pull requests.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Git = v1::GitService::Stub;
// A pointer to the member, not a client: callMethod() applies it to clientsHere(env.kx) on each
// call. It is constexpr so that it can be a template argument.
constexpr auto kGit = &KxClients::git;

// The name given here must match the "repo_id" that the fills read. fill::str() with one name uses
// it for both argument and request field, and fillsProblem() checks only the field, so a renamed
// argument would pass the check at start.
ParamDef repoParam() { return requiredParam("repo_id", "Repository ID"); }

ToolSpec prGetTool() {
  return backendTool<kGit, &Git::PrepareAsyncGetPR>(
      {.def = {.name = "pr_get",
               .description = "Get a pull request by repo + id",
               .params = {repoParam(),
                          requiredParam("pr_id", "Pull request ID")},
               .hints = kReadOnlyHints},
       .scopes = {"read"}},
      {fill::str("repo_id"), fill::str("pr_id")});
}

// No owner filter and no paging: the server decides what an empty request
// lists.
ToolSpec reposListTool() {
  // With no fills there is nothing to check or set, and callMethod() sends a default-built request
  // at once.
  return backendTool<kGit, &Git::PrepareAsyncListRepos>(
      {.def = {.name = "repos_list",
               .description = "List all Git repositories",
               .hints = kReadOnlyHints},
       .scopes = {"read", "git"}},
      {});
}

ToolSpec repoBranchesTool() {
  return backendTool<kGit, &Git::PrepareAsyncListBranches>(
      {.def = {.name = "repo_branches",
               .description = "List branches for a repository",
               .params = {repoParam()},
               .hints = kReadOnlyHints},
       .scopes = {"read", "git"}},
      {fill::str("repo_id")});
}

ToolSpec repoCommitsTool() {
  // The limit is fixed, so a caller cannot ask for more: repo_id "r1" and branch "main" give a
  // request with those two strings and limit 20. The field must be a singular int32, or building
  // the tool aborts.
  return backendTool<kGit, &Git::PrepareAsyncListCommits>(
      {.def = {.name = "repo_commits",
               .description = "List recent commits on a branch",
               .params = {repoParam(), requiredParam("branch", "Branch name")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "git"}},
      {fill::str("repo_id"), fill::str("branch"), fill::fixed("limit", 20)});
}

ToolSpec repoDiffTool() {
  // Both refs are passed on as given; nothing here resolves a branch or tag to a commit.
  return backendTool<kGit, &Git::PrepareAsyncGetDiff>(
      {.def = {.name = "repo_diff",
               .description =
                   "Get diff between two refs (commits, branches, tags)",
               .params = {repoParam(),
                          requiredParam("from",
                                        "Base ref (commit SHA, branch, tag)"),
                          requiredParam("to", "Head ref")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "git"}},
      {fill::str("repo_id"), fill::str("from"), fill::str("to")});
}

ToolSpec repoFileTool() {
  // No renderer is named, so the answer goes through renderJson() as a whole message, unlike
  // docs_read, which returns the bare text.
  return backendTool<kGit, &Git::PrepareAsyncGetFileContent>(
      {.def = {.name = "repo_file",
               .description =
                   "Read file content from a repository at a specific ref",
               .params = {repoParam(),
                          requiredParam("ref",
                                        "Git ref (branch, tag, commit SHA)"),
                          requiredParam("path", "File path within the repo")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "git"}},
      {fill::str("repo_id"), fill::str("ref"), fill::str("path")});
}

// No state filter: the server decides what an empty status lists.
ToolSpec prListTool() {
  return backendTool<kGit, &Git::PrepareAsyncListPRs>(
      {.def = {.name = "pr_list",
               .description = "List pull requests for a repository",
               .params = {repoParam()},
               .hints = kReadOnlyHints},
       .scopes = {"read", "git"}},
      {fill::str("repo_id")});
}

// The source branch is the head, the target the base; no body is sent.
ToolSpec prCreateTool() {
  // The two-name fills map arguments to fields called otherwise: source "feature" and target
  // "main" become head "feature" and base "main". All are strings, so the fill check cannot notice
  // a swapped pair, which would reverse the direction of the pull request.
  return backendTool<kGit, &Git::PrepareAsyncCreatePR>(
      {.def = {.name = "pr_create",
               .description = "Create a pull request",
               .params = {repoParam(), requiredParam("title", "PR title"),
                          requiredParam("source", "Source branch"),
                          requiredParam("target", "Target branch")},
               .hints = kWriteHints},
       .scopes = {"write", "git"}},
      {fill::str("repo_id"), fill::str("title"), fill::str("head", "source"),
       fill::str("base", "target")});
}

}  // namespace

// Each call builds the specs afresh and so runs checkedCall() for every tool listed; a misfit ends
// the process here, before a handler can run. A new tool function must be added to this list to be
// offered.
std::vector<ToolSpec> gitTools() {
  return {prGetTool(),       reposListTool(), repoBranchesTool(),
          repoCommitsTool(), repoDiffTool(),  repoFileTool(),
          prListTool(),      prCreateTool()};
}

}  // namespace halvoro::mcp
