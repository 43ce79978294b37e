#include "cmd/mcp/tools/registry.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {
namespace {

// The catalogue is stated once, as the golden tools/list answer: every
// tool's name and hints as a host sees them.
struct Golden {
  std::string name;
  bool read_only;
};

std::vector<Golden> goldenCatalogue() {
  std::ifstream in(std::string(HALVORO_SOURCE_DIR) +
                   "/tests/golden/tools_list.json");
  // Parsing without exceptions turns a missing or malformed file into a discarded value and so an
  // empty list. Callers have to notice the empty list, or their loops would pass without checking
  // anything.
  const nlohmann::json answer = nlohmann::json::parse(in, nullptr, false);
  std::vector<Golden> out;
  if (answer.is_discarded()) return out;
  for (const nlohmann::json& t : answer["result"]["tools"]) {
    out.push_back({t["name"], t["annotations"]["readOnlyHint"]});
  }
  return out;
}

using Names = std::set<std::string, std::less<>>;

TEST(AllowedToolsTest, Scopes) {
  const Names kGit = {"repos_list", "repo_branches", "repo_commits",
                      "repo_diff",  "repo_file",     "pr_list",
                      "pr_create"};
  const Names kWrite = {"pr_create", "task_create", "task_move",
                        "message_send"};
  const Names kTasksMemory = {"tasks_list", "task_create", "task_get",
                              "task_move",  "board",       "memory_set",
                              "memory_get", "memory_list", "memory_delete"};
  // The cases cover the three kinds of outcome: no filter, a set of tools, and an empty set that
  // admits nothing. "admin,vault" shows that scopes add up: status comes from the first and
  // vault_status from the second.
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
    // Fatal, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(AllowedToolsTest, ReadScopeHoldsNoMemoryOrLocalTool) {
  std::set<std::string> local;
  for (const ToolSpec& spec : allTools()) {
    // Local tools are recognised by the type of their function, so a new one is covered here
    // without being listed.
    if (std::holds_alternative<LocalFn>(spec.fn)) {
      local.insert(spec.def.name);
    }
  }
  ToolFilter read = allowedTools("read");
  ASSERT_TRUE(read.has_value());
  const std::vector<Golden> catalogue = goldenCatalogue();
  // With no golden tools the loop below would run zero times and the test would pass.
  ASSERT_FALSE(catalogue.empty());
  for (const Golden& tool : catalogue) {
    SCOPED_TRACE(tool.name);
    // Exactly the read-only tools outside memory and the local ones.
    const bool memory_or_local =
        tool.name.starts_with("memory_") || local.contains(tool.name);
    // Checked both ways: a read-only backend tool missing from the scope fails just as a writing
    // tool inside it does. guardrail_check, for example, is read-only but local, so it must be
    // absent.
    EXPECT_EQ(read->contains(tool.name), tool.read_only && !memory_or_local);
  }
}

// Walks the whole catalogue: the golden file's tools, unique names, every
// tool admitted by some scope, parameters well formed.
TEST(RegistryTest, CatalogueInvariants) {
  std::set<std::string> golden;
  for (const Golden& tool : goldenCatalogue()) golden.insert(tool.name);
  std::set<std::string> seen;
  for (const ToolSpec& spec : allTools()) {
    const ToolDef& def = spec.def;
    SCOPED_TRACE(def.name);
    EXPECT_TRUE(seen.insert(def.name).second) << "duplicate name";
    EXPECT_TRUE(
        std::visit([](const auto& fn) { return fn != nullptr; }, spec.fn));
    EXPECT_FALSE(def.description.empty());
    EXPECT_FALSE(spec.scopes.empty()) << "in no scope";
    // The scope table holds the tool under exactly the scopes it names.
    std::set<std::string_view> scopes;
    for (const Scope& scope : scopeTable()) {
      for (std::string_view t : scope.tools) {
        if (t == def.name) scopes.insert(scope.name);
      }
    }
    EXPECT_EQ(scopes, std::set<std::string_view>(spec.scopes.begin(),
                                                 spec.scopes.end()));
    // A read-only tool destroys nothing, and the read scope only reads.
    if (def.hints.read_only) {
      EXPECT_FALSE(def.hints.destructive);
    }
    if (scopes.contains("read")) {
      EXPECT_TRUE(def.hints.read_only) << "in the read scope";
    }
    EXPECT_EQ(isReadOnlyTool(def.name), def.hints.read_only);
    // Every tool says what its results hold as data.
    const nlohmann::json output =
        nlohmann::json::parse(def.output_schema, nullptr, false);
    EXPECT_TRUE(output.is_object() && output.contains("type"))
        << def.output_schema;
    std::set<std::string> params;
    for (const ParamDef& p : def.params) {
      EXPECT_TRUE(params.insert(p.name).second) << p.name;
      EXPECT_TRUE(p.type == "string" || p.type == "number") << p.name;
      EXPECT_FALSE(p.description.empty()) << p.name;
    }
  }
  EXPECT_EQ(seen, golden);
}

// Starts from the scope table where the test above starts from the tools, so it also finds a table
// entry whose name matches no tool.
TEST(RegistryTest, ScopeTableNamesOnlyCatalogueTools) {
  std::set<std::string, std::less<>> golden;
  for (const Golden& tool : goldenCatalogue()) golden.insert(tool.name);
  ASSERT_FALSE(golden.empty());
  for (const Scope& scope : scopeTable()) {
    for (std::string_view t : scope.tools) {
      EXPECT_TRUE(golden.contains(t)) << scope.name << ": " << t;
    }
  }
}

// A caller asks for one tool with the scope that lets it do least else: the
// fewest other tools that change things, then the fewest other tools.
TEST(RegistryTest, TheNarrowestScopeOfAToolComesFirst) {
  const struct {
    std::string_view tool;
    std::vector<std::string_view> scopes;
  } kCases[] = {
      // tasks holds one other write (task_move), write three.
      {"task_create", {"tasks", "write"}},
      {"task_move", {"tasks", "write"}},
      {"pr_create", {"git", "write"}},
      {"message_send", {"messages", "write"}},
      // Both hold reads only: admin holds nothing else.
      {"status", {"admin", "read"}},
      // read changes nothing; tasks could also create and move tasks.
      {"task_get", {"read", "tasks"}},
      {"pr_get", {"read"}},
      {"memory_delete", {"memory"}},
      {"no_such_tool", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(scopesAdmitting(c.tool), c.scopes) << c.tool;
  }
  // Every tool has a scope, and each scope given admits it.
  for (const std::string& tool : toolNames()) {
    const std::vector<std::string_view> scopes = scopesAdmitting(tool);
    EXPECT_FALSE(scopes.empty()) << tool;
    for (std::string_view scope : scopes) {
      ASSERT_TRUE(isScopeName(scope));
      EXPECT_TRUE(allowedTools(scope)->contains(tool)) << tool << " " << scope;
    }
  }
  EXPECT_FALSE(isScopeName("all"));
}

}  // namespace
}  // namespace halvoro::mcp
