// The catalogue as a host sees it. The golden file holds the exact tools/list
// answer; regenerate it with HALVORO_UPDATE_GOLDEN=1 after a deliberate change.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using nlohmann::json;

std::string listTools(std::vector<std::string> args,
                      const json& params = nullptr) {
  args.insert(args.begin(), "-insecure");
  auto p = McpProcess::Start(mcpBinary(), {.args = std::move(args)});
  p->send(request(1, "tools/list", params));
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  std::vector<std::string> lines = p->stdoutLines();
  return lines.size() == 1 ? lines[0] : "";
}

std::vector<std::string> names(const std::string& line) {
  std::vector<std::string> out;
  json answer = json::parse(line, nullptr, false);
  if (answer.is_discarded()) return out;
  for (const json& t : answer["result"]["tools"]) out.push_back(t["name"]);
  return out;
}

std::string goldenPath() {
  return std::string(HALVORO_SOURCE_DIR) + "/tests/golden/tools_list.json";
}

std::string goldenText() {
  std::ifstream in(goldenPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ToolsListTest, MatchesTheGoldenFile) {
  // One tool object a line keeps diffs readable; the answer itself is one line.
  const std::string got = listTools({});
  std::string pretty = got;
  for (size_t at = 0;
       (at = pretty.find(",{\"annotations\"", at)) != std::string::npos;) {
    pretty.replace(at, 1, ",\n");
    at += 2;
  }
  pretty.push_back('\n');
  if (const char* update = std::getenv("HALVORO_UPDATE_GOLDEN");
      update && *update) {
    std::ofstream(goldenPath()) << pretty;
  }
  EXPECT_EQ(pretty, goldenText()) << "regenerate with HALVORO_UPDATE_GOLDEN=1";
}

// The output schemas a 2026-07-28 client gets, as a second golden file: an
// object from tool name to schema, one tool a line, in the list's order.
TEST(ToolsListTest, OutputSchemasMatchTheirGoldenFile) {
  const json modern = {
      {"_meta",
       {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
        {"io.modelcontextprotocol/clientCapabilities", json::object()}}}};
  // In the order the server writes them.
  using Ordered = nlohmann::ordered_json;
  Ordered answer = Ordered::parse(listTools({}, modern), nullptr, false);
  ASSERT_FALSE(answer.is_discarded());
  std::string text = "{";
  for (const Ordered& tool : answer["result"]["tools"]) {
    if (text.size() > 1) text.push_back(',');
    text += "\n" + tool["name"].dump() + ":" + tool["outputSchema"].dump();
  }
  text += "\n}\n";
  const std::string path =
      std::string(HALVORO_SOURCE_DIR) + "/tests/golden/output_schemas.json";
  if (const char* update = std::getenv("HALVORO_UPDATE_GOLDEN");
      update && *update) {
    std::ofstream(path) << text;
  }
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "regenerate with HALVORO_UPDATE_GOLDEN=1";
}

// Which tools each scope admits is tested where the scopes are read; here
// the flag reaches the catalogue, which is served sorted by name, and a
// cursor continues after the tool it names.
TEST(ToolsListTest, OrderScopesAndCursor) {
  const std::vector<std::string> all = names(goldenText());
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(names(listTools({"-scopes", "git"})),
            (std::vector<std::string>{"pr_create", "pr_list", "repo_branches",
                                      "repo_commits", "repo_diff", "repo_file",
                                      "repos_list"}));
  // The cursor "Ym9hcmQ=" is the Base64 of "board", the second tool.
  ASSERT_EQ(all[1], "board");
  const std::vector<std::string> after_board(all.begin() + 2, all.end());
  EXPECT_EQ(names(listTools({}, {{"cursor", "Ym9hcmQ="}})), after_board);
}

using Names = std::vector<std::string>;

// The golden catalogue's names, all or only those whose readOnlyHint is true.
Names goldenNames(bool read_only_only) {
  Names out;
  json answer = json::parse(goldenText(), nullptr, false);
  if (answer.is_discarded()) return out;
  for (const json& t : answer["result"]["tools"]) {
    if (!read_only_only || t["annotations"]["readOnlyHint"] == true)
      out.push_back(t["name"]);
  }
  return out;
}

Names without(Names names, const Names& gone) {
  std::erase_if(names, [&](const std::string& n) {
    return std::find(gone.begin(), gone.end(), n) != gone.end();
  });
  return names;
}

// Scopes, tools named one by one, exclusions and the read-only switch, from
// flags and the environment: what tools/list offers and what start-up says.
TEST(ToolsListTest, SelectionRules) {
  const Names all = goldenNames(false);
  const Names read_only = goldenNames(true);
  ASSERT_EQ(all.size(), 42u);
  ASSERT_EQ(read_only.size(), 31u);
  const Names git = {"pr_create", "pr_list",   "repo_branches", "repo_commits",
                     "repo_diff", "repo_file", "repos_list"};
  Names git_and_task_get = git;
  git_and_task_get.push_back("task_get");
  std::sort(git_and_task_get.begin(), git_and_task_get.end());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Names want;
    std::string stderr_text;
  };
  const Case kCases[] = {
      // Scopes alone: as before, and no tools line.
      {{"-scopes", "git"}, {}, git, "MCP scopes: git\n"},
      // Named tools alone: exactly those.
      {{"-tools", "tasks_list,task_get"},
       {},
       {"task_get", "tasks_list"},
       "MCP tools: 2 of 42 (tools)\n"},
      // With scopes set, by flag or environment, named tools are added.
      {{"-scopes", "git", "-tools", "task_get"},
       {},
       git_and_task_get,
       "MCP scopes: git\nMCP tools: 8 of 42 (tools)\n"},
      {{"-tools", "task_get"},
       {{"HALVORO_MCP_SCOPES", "git"}},
       git_and_task_get,
       "MCP scopes: git\nMCP tools: 8 of 42 (tools)\n"},
      {{"-scopes", "all", "-tools", "task_get"},
       {},
       all,
       "MCP tools: 42 of 42 (tools)\n"},
      // Scopes set to nothing still count as set: only the named tool.
      {{"-scopes=", "-tools", "board"},
       {},
       {"board"},
       "MCP scopes: \nMCP tools: 1 of 42 (tools)\n"},
      // Exclusion wins over scopes and named tools.
      {{"-exclude-tools", "memory_delete"},
       {},
       without(all, {"memory_delete"}),
       "MCP tools: 41 of 42 (exclude-tools)\n"},
      {{"-scopes", "tasks", "-tools", "memory_get,memory_delete",
        "-exclude-tools", "memory_delete,task_move"},
       {},
       {"board", "memory_get", "task_create", "task_get", "tasks_list"},
       "MCP scopes: tasks\nMCP tools: 5 of 42 (tools, exclude-tools)\n"},
      // Read-only wins over everything, an explicit -tools included.
      {{"-read-only"}, {}, read_only, "MCP tools: 31 of 42 (read-only)\n"},
      {{"-tools", "memory_delete,memory_get", "-read-only"},
       {},
       {"memory_get"},
       "MCP tools: 1 of 42 (tools, read-only)\n"},
      {{"-scopes", "memory", "-tools", "pr_create"},
       {{"HALVORO_READ_ONLY", "1"}},
       {"memory_get", "memory_list"},
       "MCP scopes: memory\nMCP tools: 2 of 42 (tools, read-only)\n"},
      {{},
       {{"HALVORO_READ_ONLY", "true"}},
       read_only,
       "MCP tools: 31 of 42 (read-only)\n"},
      // HALVORO_READ_ONLY reads like HALVORO_INSECURE; the flag overrides it.
      {{}, {{"HALVORO_READ_ONLY", "TRUE"}}, all, ""},
      {{"-read-only=false"}, {{"HALVORO_READ_ONLY", "1"}}, all, ""},
      // The environment gives defaults; a flag replaces them.
      {{},
       {{"HALVORO_MCP_TOOLS", "board"},
        {"HALVORO_MCP_EXCLUDE_TOOLS", "task_move"},
        {"HALVORO_MCP_SCOPES", "tasks"}},
       {"board", "task_create", "task_get", "tasks_list"},
       "MCP scopes: tasks\nMCP tools: 4 of 42 (tools, exclude-tools)\n"},
      {{"-tools", "board"},
       {{"HALVORO_MCP_TOOLS", "task_get"}},
       {"board"},
       "MCP tools: 1 of 42 (tools)\n"},
      {{"-exclude-tools="}, {{"HALVORO_MCP_EXCLUDE_TOOLS", "board"}}, all, ""},
      // Blanks around names and empty items are ignored; a list of nothing
      // but those names no tool and leaves the scopes to decide.
      {{"-tools", " task_get ,, board\t,"},
       {},
       {"board", "task_get"},
       "MCP tools: 2 of 42 (tools)\n"},
      {{"-tools", " , ", "-exclude-tools", ","}, {}, all, ""},
      {{"-tools="}, {{"HALVORO_MCP_TOOLS", "board"}}, all, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.env) +
                 testing::PrintToString(c.args));
    std::vector<std::string> args = {"-insecure", "-token="};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = McpProcess::Start(mcpBinary(), {.args = args, .env = c.env});
    p->send(request(1, "tools/list"));
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    const std::vector<std::string> lines = p->stdoutLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(names(lines[0]), c.want);
    EXPECT_EQ(p->stderrText(), c.stderr_text);
  }
}

}  // namespace
}  // namespace halvoro::test
