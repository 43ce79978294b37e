// The catalogue as a host sees it. The golden file holds the exact tools/list
// answer; regenerate it with HALVORO_UPDATE_GOLDEN=1 after a deliberate change.
#include <cstdlib>
#include <fstream>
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

TEST(ToolsListTest, MatchesTheGoldenFile) {
  const std::string path =
      std::string(HALVORO_SOURCE_DIR) + "/tests/golden/tools_list.json";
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
    std::ofstream(path) << pretty;
  }
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(pretty, want.str()) << "regenerate with HALVORO_UPDATE_GOLDEN=1";
}

TEST(ToolsListTest, OrderScopesAndCursor) {
  const std::vector<std::string> kAll = {
      "audit_list",      "board",         "chain_execute",   "checkpoint_save",
      "docs_list",       "docs_read",     "error_classify",  "guardrail_check",
      "memory_delete",   "memory_get",    "memory_list",     "memory_set",
      "message_history", "message_send",  "notes_backlinks", "notes_get",
      "notes_search",    "pipeline_get",  "pipelines_list",  "pr_create",
      "pr_get",          "pr_list",       "problems_get",    "problems_list",
      "projects_list",   "releases_get",  "releases_list",   "repo_branches",
      "repo_commits",    "repo_diff",     "repo_file",       "repos_list",
      "skill_execute",   "skills_list",   "status",          "task_create",
      "task_get",        "task_move",     "tasks_list",      "vault_status",
      "workflow_event",  "workflow_start"};
  EXPECT_EQ(names(listTools({})), kAll);
  EXPECT_EQ(names(listTools({"-scopes", "git,all"})), kAll);
  EXPECT_EQ(names(listTools({"-scopes", " all"})), kAll);
  EXPECT_EQ(names(listTools({"-scopes", "git"})),
            (std::vector<std::string>{"pr_create", "pr_list", "repo_branches",
                                      "repo_commits", "repo_diff", "repo_file",
                                      "repos_list"}));
  EXPECT_EQ(
      names(listTools({"-scopes", "tasks, memory"})),
      (std::vector<std::string>{"board", "memory_delete", "memory_get",
                                "memory_list", "memory_set", "task_create",
                                "task_get", "task_move", "tasks_list"}));
  EXPECT_EQ(names(listTools({"-scopes", "Git"})), std::vector<std::string>{});
  EXPECT_EQ(names(listTools({"-scopes", "read"})).size(), 26u);
  // The cursor "Ym9hcmQ=" is the Base64 of "board".
  const std::vector<std::string> after_board(kAll.begin() + 2, kAll.end());
  EXPECT_EQ(names(listTools({}, {{"cursor", "Ym9hcmQ="}})), after_board);
}

}  // namespace
}  // namespace halvoro::test
