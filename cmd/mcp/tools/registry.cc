#include "cmd/mcp/tools/registry.h"

#include <algorithm>

#include "cmd/mcp/tools/trim.h"

namespace halvoro::mcp {
namespace {

// Read-only tools outside the read scope: the memory reads and the local
// tools that only answer.
constexpr std::string_view kExtraReadOnly[] = {"memory_get", "memory_list",
                                               "skills_list", "guardrail_check",
                                               "error_classify"};
constexpr std::string_view kDestructive[] = {"memory_delete"};
constexpr std::string_view kIdempotent[] = {"task_move", "memory_set",
                                            "memory_delete"};

template <size_t N>
bool contains(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

const Scope* findScope(std::string_view name) {
  for (const Scope& scope : scopeTable()) {
    if (scope.name == name) return &scope;
  }
  return nullptr;
}

// The tools in registration order, one factory each, grouped by area.
using ToolFactory = ToolSpec (*)();
constexpr ToolFactory kCatalogue[] = {
    // Knowledge base and problems.
    notesSearchTool,
    notesGetTool,
    notesBacklinksTool,
    problemsListTool,
    problemsGetTool,
    // Releases, vault, audit log.
    releasesListTool,
    releasesGetTool,
    vaultStatusTool,
    auditListTool,
    // Git, with the server status and the project list among them.
    prGetTool,
    statusTool,
    reposListTool,
    repoBranchesTool,
    repoCommitsTool,
    repoDiffTool,
    repoFileTool,
    prListTool,
    prCreateTool,
    projectsListTool,
    // Tasks.
    tasksListTool,
    taskCreateTool,
    taskGetTool,
    taskMoveTool,
    // Pipelines, messages, documentation, the board.
    pipelinesListTool,
    pipelineGetTool,
    messageSendTool,
    messageHistoryTool,
    docsListTool,
    docsReadTool,
    boardTool,
    // Agent memory.
    memorySetTool,
    memoryGetTool,
    memoryListTool,
    memoryDeleteTool,
    // Workflow, skills and safety: answered locally.
    workflowStartTool,
    workflowEventTool,
    skillExecuteTool,
    chainExecuteTool,
    guardrailCheckTool,
    checkpointSaveTool,
    skillsListTool,
    errorClassifyTool,
};

}  // namespace

const std::vector<Scope>& scopeTable() {
  static const std::vector<Scope> kScopes = {
      {"read",
       {"status",          "repos_list",    "repo_branches",   "repo_commits",
        "repo_diff",       "repo_file",     "pr_list",         "projects_list",
        "tasks_list",      "task_get",      "pipelines_list",  "pipeline_get",
        "message_history", "docs_list",     "docs_read",       "board",
        "notes_search",    "notes_get",     "notes_backlinks", "problems_list",
        "problems_get",    "releases_list", "releases_get",    "vault_status",
        "audit_list",      "pr_get"}},
      {"write", {"pr_create", "task_create", "task_move", "message_send"}},
      {"admin", {"status"}},
      {"git",
       {"repos_list", "repo_branches", "repo_commits", "repo_diff", "repo_file",
        "pr_list", "pr_create"}},
      {"tasks",
       {"tasks_list", "task_create", "task_get", "task_move", "board"}},
      {"pipelines", {"pipelines_list", "pipeline_get"}},
      {"messages", {"message_send", "message_history"}},
      {"docs", {"docs_list", "docs_read"}},
      {"memory", {"memory_set", "memory_get", "memory_list", "memory_delete"}},
      {"knowledge", {"notes_search", "notes_get", "notes_backlinks"}},
      {"problems", {"problems_list", "problems_get"}},
      {"releases", {"releases_list", "releases_get"}},
      {"vault", {"vault_status"}},
      {"audit", {"audit_list"}},
      {"workflow",
       {"workflow_start", "workflow_event", "skill_execute", "chain_execute",
        "skills_list"}},
      {"safety", {"guardrail_check", "error_classify", "checkpoint_save"}},
  };
  return kScopes;
}

bool isReadOnlyTool(std::string_view name) {
  const std::vector<std::string_view>& read = findScope("read")->tools;
  return std::find(read.begin(), read.end(), name) != read.end() ||
         contains(kExtraReadOnly, name);
}

bool isDestructiveTool(std::string_view name) {
  return contains(kDestructive, name);
}

bool isIdempotentTool(std::string_view name) {
  return contains(kIdempotent, name);
}

ToolFilter allowedTools(std::string_view scopes) {
  std::set<std::string, std::less<>> names;
  while (true) {
    size_t comma = scopes.find(',');
    const std::string piece = trimSpace(scopes.substr(0, comma));
    if (piece == "all") return std::nullopt;
    if (const Scope* scope = findScope(piece)) {
      names.insert(scope->tools.begin(), scope->tools.end());
    }
    if (comma == std::string_view::npos) break;
    scopes.remove_prefix(comma + 1);
  }
  return names;
}

void addTool(const ToolSink& sink, const ToolFilter& allowed,
             ToolHandler handler, ToolDef def) {
  if (allowed.has_value() && !allowed->contains(def.name)) return;
  def.hints.read_only = isReadOnlyTool(def.name);
  if (def.hints.read_only) {
    def.hints.destructive = false;
  } else {
    def.hints.destructive = isDestructiveTool(def.name);
    if (isIdempotentTool(def.name)) def.hints.idempotent = true;
  }
  sink(std::move(def), std::move(handler));
}

std::vector<ToolSpec> allTools() {
  std::vector<ToolSpec> tools;
  for (ToolFactory make : kCatalogue) tools.push_back(make());
  return tools;
}

const std::vector<std::string>& toolNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (ToolFactory make : kCatalogue) names.push_back(make().def.name);
    return names;
  }();
  return kNames;
}

void registerTools(const ToolSink& sink, const ToolEnv& env,
                   const ToolFilter& allowed) {
  for (ToolSpec& spec : allTools()) {
    ToolHandler handler;
    if (LocalFn* local = std::get_if<LocalFn>(&spec.fn)) {
      handler = LocalHandler(
          [env, fn = std::move(*local)](const nlohmann::json& arguments) {
            return fn(env, Args(arguments));
          });
    } else {
      handler =
          AsyncHandler([env, fn = std::get<BackendFn>(std::move(spec.fn))](
                           const nlohmann::json& arguments, ToolCallPtr call) {
            fn(env, Args(arguments), std::move(call));
          });
    }
    addTool(sink, allowed, std::move(handler), std::move(spec.def));
  }
}

}  // namespace halvoro::mcp
