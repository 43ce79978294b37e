// The catalogue as a host sees it. The golden file holds the exact tools/list
// answer; regenerate it with HALVORO_UPDATE_GOLDEN=1 after a deliberate change.
#include <algorithm>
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

}  // namespace
}  // namespace halvoro::test
