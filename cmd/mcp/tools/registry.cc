/*
 * Joins the tool lists of all areas into one catalogue, answers questions about scopes from it,
 * and hands the admitted tools to a sink. The first query builds the catalogue and parks the tool
 * definitions it was built from. The first registerTools() after that takes the parked
 * definitions, and other calls build them afresh. A scopes setting passes through allowedTools(),
 * whose filter registerTools() then applies by tool name.
 */
#include "cmd/mcp/tools/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "cmd/mcp/tools/trim.h"

namespace halvoro::mcp {
namespace {

// The area files in registration order.
using AreaTools = std::vector<ToolSpec> (*)();
constexpr AreaTools kAreas[] = {
    knowledgeTools, problemsTools,  releasesTools, gitTools,
    tasksTools,     pipelinesTools, messagesTools, docsTools,
    memoryTools,    workflowTools,  safetyTools,
};

// The words of the scopes setting, in their fixed order.
constexpr std::string_view kScopeNames[] = {
    "read",     "write", "admin",    "git",       "tasks",    "pipelines",
    "messages", "docs",  "memory",   "knowledge", "problems", "releases",
    "vault",    "audit", "workflow", "safety",
};

// What the registry derives from the definitions, once.
struct Catalogue {
  // Owns the text that the scope table views, so it must not change once the scopes are filled.
  std::vector<std::string> names = {};  // registration order
  std::vector<Scope> scopes = {};       // tools point into `names`
  std::set<std::string, std::less<>> read_only = {};
};

// The view need not end in a zero byte, which %s requires, hence the copy into a string.
[[noreturn]] void unknownScope(const std::string& tool,
                               std::string_view scope) {
  std::fprintf(stderr, "halvoro-mcp: tool %s: no scope \"%s\"\n", tool.c_str(),
               std::string(scope).c_str());
  std::abort();
}

// The tools the catalogue was built from, kept for the first
// registerTools(): building them costs as much again (a tenth of the time to
// the first answer), and the program registers its tools once, right after.
std::mutex spare_mu;
// Empty before the catalogue is built and again once taken; registerTools() treats both alike.
std::vector<ToolSpec> spare_tools;  // Guarded by spare_mu.

const Catalogue& catalogue() {
  // A local static is initialised once, and other threads wait for it. The code inside must not
  // call scopeTable() or isReadOnlyTool(), which would re-enter the initialisation.
  static const Catalogue kCatalogue = [] {
    Catalogue c;
    for (std::string_view name : kScopeNames) c.scopes.push_back({name, {}});
    std::vector<ToolSpec> tools = allTools();
    c.names.reserve(tools.size());
    // All names are stored before the next loop takes views of them, as a growing vector could
    // move the strings.
    for (const ToolSpec& tool : tools) c.names.push_back(tool.def.name);
    for (size_t i = 0; i < tools.size(); ++i) {
      const ToolSpec& tool = tools[i];
      for (std::string_view word : tool.scopes) {
        auto scope =
            std::find_if(c.scopes.begin(), c.scopes.end(),
                         [word](const Scope& s) { return s.name == word; });
        if (scope == c.scopes.end()) unknownScope(tool.def.name, word);
        // Views the catalogue's copy, not tool.def.name, because the definitions are later moved
        // away to the sink.
        scope->tools.push_back(c.names[i]);
      }
      if (tool.def.hints.read_only) c.read_only.insert(tool.def.name);
    }
    const std::lock_guard lock(spare_mu);
    spare_tools = std::move(tools);
    return c;
  }();
  return kCatalogue;
}

// The match is exact, so "Git" finds nothing. The pointer stays valid, since the table lives in a
// static.
const Scope* findScope(std::string_view name) {
  for (const Scope& scope : scopeTable()) {
    if (scope.name == name) return &scope;
  }
  return nullptr;
}

// `fn` bound to `env`, as the server calls it.
ToolHandler bind(const ToolEnv& env, ToolFn fn) {
  if (LocalFn* local = std::get_if<LocalFn>(&fn)) {
    // The handler holds its own copy of `env` and the function, so it can outlive this call; what
    // `env` points to is not copied.
    return LocalHandler(
        [env, fn = std::move(*local)](const nlohmann::json& arguments) {
          return fn(env, Args(arguments));
        });
  }
  return AsyncHandler([env, fn = std::get<AsyncFn>(std::move(fn))](
                          const nlohmann::json& arguments, ToolCallPtr call) {
    fn(env, Args(arguments), std::move(call));
  });
}

}  // namespace

const std::vector<Scope>& scopeTable() { return catalogue().scopes; }

bool isReadOnlyTool(std::string_view name) {
  return catalogue().read_only.contains(name);
}

bool isScopeName(std::string_view name) { return findScope(name) != nullptr; }

std::vector<std::string_view> scopesAdmitting(std::string_view tool) {
  struct Rank {
    size_t writers = 0;  // other tools without the read-only hint
    size_t others = 0;
    size_t order = 0;
    std::string_view name;
    auto key() const { return std::tie(writers, others, order); }
  };
  std::vector<Rank> ranks;
  const std::vector<Scope>& table = scopeTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const Scope& scope = table[i];
    if (std::find(scope.tools.begin(), scope.tools.end(), tool) ==
        scope.tools.end()) {
      continue;
    }
    // The subtraction cannot wrap: the search above found the tool, so the scope holds at least
    // one.
    Rank rank{.others = scope.tools.size() - 1, .order = i, .name = scope.name};
    for (std::string_view other : scope.tools) {
      // For task_create, "tasks" has 1 other writer and 4 other tools, "write" has 3 and 3.
      // Writers compare first, so "tasks" leads.
      if (other != tool && !isReadOnlyTool(other)) ++rank.writers;
    }
    ranks.push_back(rank);
  }
  std::sort(ranks.begin(), ranks.end(),
            [](const Rank& a, const Rank& b) { return a.key() < b.key(); });
  std::vector<std::string_view> out;
  for (const Rank& rank : ranks) out.push_back(rank.name);
  return out;
}

ToolFilter allowedTools(std::string_view scopes) {
  std::set<std::string, std::less<>> names;
  while (true) {
    size_t comma = scopes.find(',');
    const std::string piece = trimSpace(scopes.substr(0, comma));
    // Names gathered so far are dropped: "git,all" gives no filter.
    if (piece == "all") return std::nullopt;
    if (const Scope* scope = findScope(piece)) {
      names.insert(scope->tools.begin(), scope->tools.end());
    }
    // Must come before the step below: npos + 1 wraps to 0, and the loop would read the last piece
    // forever.
    if (comma == std::string_view::npos) break;
    scopes.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<ToolSpec> allTools() {
  std::vector<ToolSpec> tools;
  for (AreaTools area : kAreas) {
    for (ToolSpec& tool : area()) tools.push_back(std::move(tool));
  }
  return tools;
}

const std::vector<std::string>& toolNames() { return catalogue().names; }

void registerTools(const ToolSink& sink, const ToolEnv& env,
                   const ToolFilter& allowed) {
  std::vector<ToolSpec> tools;
  {
    const std::lock_guard lock(spare_mu);
    // Just the swap runs under the lock, so the sink is called without it, and one caller at most
    // gets the parked tools.
    tools.swap(spare_tools);
  }
  if (tools.empty()) tools = allTools();
  for (ToolSpec& tool : tools) {
    // No filter admits everything, while an empty set admits nothing.
    if (allowed.has_value() && !allowed->contains(tool.def.name)) continue;
    sink(std::move(tool.def), bind(env, std::move(tool.fn)));
  }
}

}  // namespace halvoro::mcp
