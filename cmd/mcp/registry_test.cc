/*
 * Checks the tool catalogue, the scopes that select from it and the hints its tools carry against
 * one hand-written table, kCatalogue. The first tests exercise allowedTools() and addTool() by
 * themselves, with a lambda as the sink that records what gets through; later ones walk allTools()
 * and scopeTable(), and the last runs registerTools(), where settings, filter and sink meet. Row
 * order carries meaning: some tests compare by index or split the table at a fixed position, so a
 * new tool needs its row at the place where it is registered.
 */
#include "cmd/mcp/registry.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// One expected tool. HintsFollowTheHintSets compares `ro`, `d` and `i` with the read_only,
// destructive and idempotent hints.
struct Row {
  std::string_view name;
  bool ro, d, i;
};

// The catalogue in registration order with the hints each tool must carry
// (open-world is always true).
constexpr Row kCatalogue[] = {
    {"notes_search", true, false, false},
    {"notes_get", true, false, false},
    {"notes_backlinks", true, false, false},
    {"problems_list", true, false, false},
    {"problems_get", true, false, false},
    {"releases_list", true, false, false},
    {"releases_get", true, false, false},
    {"vault_status", true, false, false},
    {"audit_list", true, false, false},
    {"pr_get", true, false, false},
    {"status", true, false, false},
    {"repos_list", true, false, false},
    {"repo_branches", true, false, false},
    {"repo_commits", true, false, false},
    {"repo_diff", true, false, false},
    {"repo_file", true, false, false},
    {"pr_list", true, false, false},
    {"pr_create", false, false, false},
    {"projects_list", true, false, false},
    {"tasks_list", true, false, false},
    {"task_create", false, false, false},
    {"task_get", true, false, false},
    {"task_move", false, false, true},
    {"pipelines_list", true, false, false},
    {"pipeline_get", true, false, false},
    {"message_send", false, false, false},
    {"message_history", true, false, false},
    {"docs_list", true, false, false},
    {"docs_read", true, false, false},
    {"board", true, false, false},
    {"memory_set", false, false, true},
    {"memory_get", true, false, false},
    {"memory_list", true, false, false},
    {"memory_delete", false, true, true},
    {"workflow_start", false, false, false},
    {"workflow_event", false, false, false},
    {"skill_execute", false, false, false},
    {"chain_execute", false, false, false},
    {"guardrail_check", true, false, false},
    {"checkpoint_save", false, false, false},
    {"skills_list", true, false, false},
    {"error_classify", true, false, false},
};

using Names = std::set<std::string, std::less<>>;

// The filter has two states that must not be confused: nullopt lets every tool through, while an
// engaged but empty set lets none through. An item equal to "all" gives the first wherever it
// stands in the list. Unknown, empty or wrongly cased items add nothing, so "Git" and "" both end
// as the empty set.
TEST(AllowedToolsTest, Scopes) {
  const Names kGit = {"repos_list", "repo_branches", "repo_commits",
                      "repo_diff",  "repo_file",     "pr_list",
                      "pr_create"};
  // pr_create is in kGit as well: scopes may overlap.
  const Names kWrite = {"pr_create", "task_create", "task_move",
                        "message_send"};
  // Two scopes named together give the union of their tools, here nine names.
  const Names kTasksMemory = {"tasks_list", "task_create", "task_get",
                              "task_move",  "board",       "memory_set",
                              "memory_get", "memory_list", "memory_delete"};
  const struct {
    std::string_view scopes;
    std::optional<Names> want;  // nullopt: no filter
  } kCases[] = {
      {"all", std::nullopt},
      {"git,all", std::nullopt},
      {" all", std::nullopt},
      {"nope,,all,git", std::nullopt},
      {"git", kGit},
      {"\u00a0git\u3000", kGit},  // Unicode white space is trimmed too
      {"write", kWrite},
      {"tasks, memory", kTasksMemory},
      {" tasks ,\tmemory\n", kTasksMemory},
      {"Git", Names{}},
      {"nope", Names{}},
      {"", Names{}},
      {",", Names{}},
      {"ALL", Names{}},
      {"admin,vault", Names{"status", "vault_status"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.scopes));
    ToolFilter got = allowedTools(c.scopes);
    // Both sides must agree on being nullopt before either is dereferenced below; a mismatch ends
    // the test here.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(AllowedToolsTest, ReadScopeHoldsNoMemoryOrLocalTool) {
  ToolFilter read = allowedTools("read");
  ASSERT_TRUE(read.has_value());
  // The table has 34 rows before the local tools. Of these 28 are read-only, and leaving out
  // memory_get and memory_list gives 26.
  EXPECT_EQ(read->size(), 26u);
  for (const Row& row : kCatalogue) {
    SCOPED_TRACE(std::string(row.name));
    // Exactly the read-only tools outside memory and the local ones.
    bool memory_or_local =
        row.name.starts_with("memory_") || &row >= &kCatalogue[34];
    // Comparing for each row catches an extra tool as well as a missing one. guardrail_check, for
    // example, is read-only but stands after index 34, so it must be absent.
    EXPECT_EQ(read->contains(row.name), row.ro && !memory_or_local);
  }
}

// A definition made from a name alone starts with the defaults of ToolHints, where destructive is
// true. The hints that reach the sink must therefore come from addTool() looking at the name:
// notes_search has to arrive with read_only true and destructive false.
TEST(AddToolTest, HintsFollowTheHintSets) {
  std::vector<ToolDef> added;
  ToolSink sink = [&](ToolDef def, ToolHandler) { added.push_back(def); };
  for (const Row& row : kCatalogue) {
    // With nullopt as the filter no row is held back. The handler can be empty because the sink
    // drops it without calling it.
    addTool(sink, std::nullopt, ToolHandler(), {.name = std::string(row.name)});
  }
  // The loop below indexes both sequences in step, so unequal lengths must end the test first.
  ASSERT_EQ(added.size(), std::size(kCatalogue));
  for (size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(added[i].name);
    EXPECT_EQ(added[i].hints.read_only, kCatalogue[i].ro);
    EXPECT_EQ(added[i].hints.destructive, kCatalogue[i].d);
    EXPECT_EQ(added[i].hints.idempotent, kCatalogue[i].i);
    EXPECT_TRUE(added[i].hints.open_world);
  }
}

TEST(AddToolTest, FilterSkipsTools) {
  std::vector<std::string> added;
  ToolSink sink = [&](ToolDef def, ToolHandler) { added.push_back(def.name); };
  const ToolFilter git = allowedTools("git");
  for (const Row& row : kCatalogue) {
    addTool(sink, git, ToolHandler(), {.name = std::string(row.name)});
  }
  // Comparing vectors rather than sets makes the order count: pr_create arrives last, as in the
  // catalogue, although it would sort first by name.
  EXPECT_EQ(added, (std::vector<std::string>{
                       "repos_list", "repo_branches", "repo_commits",
                       "repo_diff", "repo_file", "pr_list", "pr_create"}));
  added.clear();
  // An engaged empty set is not "no filter": it turns even status away.
  addTool(sink, Names{}, ToolHandler(), {.name = "status"});
  EXPECT_TRUE(added.empty());
}

// Walks the whole catalogue: registration order, unique names, every tool
// admitted by some scope, parameters well formed.
TEST(RegistryTest, CatalogueInvariants) {
  std::vector<ToolSpec> tools = allTools();
  ASSERT_EQ(tools.size(), std::size(kCatalogue));
  std::set<std::string> seen;
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolDef& def = tools[i].def;
    SCOPED_TRACE(def.name);
    EXPECT_EQ(def.name, kCatalogue[i].name) << "out of order";
    EXPECT_TRUE(seen.insert(def.name).second) << "duplicate name";
    // The variant may hold either kind of handler. The generic lambda asks whichever one is there
    // whether it is empty, without calling it.
    EXPECT_TRUE(
        std::visit([](const auto& fn) { return fn != nullptr; }, tools[i].fn));
    EXPECT_FALSE(def.description.empty());
    // A tool that no scope lists could be reached only by asking for "all".
    bool scoped = false;
    for (const Scope& scope : scopeTable()) {
      for (std::string_view t : scope.tools) scoped |= t == def.name;
    }
    EXPECT_TRUE(scoped) << "in no scope";
    std::set<std::string> params;
    for (const ParamDef& p : def.params) {
      EXPECT_TRUE(params.insert(p.name).second) << p.name;
      EXPECT_TRUE(p.type == "string" || p.type == "number") << p.name;
      EXPECT_FALSE(p.description.empty()) << p.name;
    }
  }
}

TEST(RegistryTest, ParametersKeepDeclarationOrder) {
  std::map<std::string, ToolDef> defs;
  // Keyed by name for the lookups in shape(), where at() throws if a tool is not in the catalogue.
  for (ToolSpec& spec : allTools()) defs[spec.def.name] = spec.def;
  auto shape = [&](const std::string& tool) {
    std::vector<std::string> out;
    for (const ParamDef& p : defs.at(tool).params) {
      // Packs a parameter into one string, with "!" marking a required one: the optional number
      // `limit` of message_history becomes "limit:number".
      out.push_back(p.name + ":" + p.type + (p.required ? "!" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(shape("status"), V{});
  EXPECT_EQ(shape("task_create"), (V{"project_id:string!", "title:string!",
                                     "type:string", "priority:string"}));
  EXPECT_EQ(shape("message_history"), (V{"channel:string!", "limit:number"}));
  EXPECT_EQ(shape("checkpoint_save"),
            (V{"task_id:string!", "step:number", "state:string"}));
  EXPECT_EQ(shape("pr_create"), (V{"repo_id:string!", "title:string!",
                                   "source:string!", "target:string!"}));
  EXPECT_EQ(defs.at("board").description,
            "Get Kanban board state for a project \u2014 all columns with "
            "tasks");
}

// The opposite direction of the scope check in CatalogueInvariants. A misspelt name in the scope
// table would match no tool and so go unnoticed at registration.
TEST(RegistryTest, ScopeTableNamesOnlyCatalogueTools) {
  EXPECT_EQ(scopeTable().size(), 16u);
  for (const Scope& scope : scopeTable()) {
    for (std::string_view t : scope.tools) {
      EXPECT_TRUE(std::any_of(std::begin(kCatalogue), std::end(kCatalogue),
                              [&](const Row& r) { return r.name == t; }))
          << scope.name << ": " << t;
    }
  }
}

TEST(RegistryTest, RegisterToolsFiltersByScopes) {
  const struct {
    std::string scopes;
    size_t count;
  } kCases[] = {{"all", 42},   {"git,all", 42},
                {" all", 42},  {"read", 26},
                {"write", 4},  {"git", 7},
                {"Git", 0},    {"", 0},
                {"safety", 3}, {"memory,workflow", 9}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scopes);
    Settings settings{.scopes = c.scopes};
    std::vector<std::string> added;
    // ToolEnv is given a pointer to settings that live only for this pass of the loop. The sink
    // discards the handlers, so none of them is kept beyond that.
    registerTools([&](ToolDef def, ToolHandler) { added.push_back(def.name); },
                  ToolEnv{.settings = &settings});
    EXPECT_EQ(added.size(), c.count);
    // Registration order is kept whatever the filter.
    auto it = std::begin(kCatalogue);
    // The iterator only moves forward, so the names must appear in catalogue order. For "git" it
    // passes through rows 11 to 17; a name out of order would run it to the end and fail.
    for (const std::string& name : added) {
      while (it != std::end(kCatalogue) && it->name != name) ++it;
      EXPECT_NE(it, std::end(kCatalogue)) << name;
    }
  }
}

}  // namespace
}  // namespace halvoro::mcp
