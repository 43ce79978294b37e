// The pieces of the tool selection that the end-to-end tests reach only in
// part: splitting the lists and the nearest-name suggestion. The selection
// rules themselves are tested through the program (tests/).
#include "cmd/mcp/tools/selection.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(SplitToolNamesTest, TrimsAndDropsEmptyItems) {
  const std::pair<std::string_view, std::vector<std::string>> kCases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"board", {"board"}},
      {" task_get ,, board\t,", {"task_get", "board"}},
      {"\u00a0board\u3000,x y", {"board", "x y"}},  // inner blanks stay
  };
  for (const auto& [list, want] : kCases) {
    EXPECT_EQ(splitToolNames(list), want) << list;
  }
}

TEST(NearestToolNameTest, SuggestsOnlyLikelySlips) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"task_gett", "task_get"},
      {"TASK_GET", "task_get"},  // case alone is a slip
      {"taks_get", "task_get"},
      {"memory_del", "memory_delete"},  // cut short; memory_get is 2 edits
      {"Memory_Del", "memory_delete"},
      {"task_", ""},  // begins three tools, nearest to none
      {"memory_gte", "memory_get"},
      {"bo", ""},  // too short a beginning of "board"
      {"audit", "audit_list"},
      {"repo_dif", "repo_diff"},  // not repo_file (two edits)
      {"statsu", "status"},       // two edits in six letters
      {"stat", "status"},         // two edits in four letters
      {"sta", "status"},          // cut short, but half of it
      {"st", ""},
      {"pr", ""},  // "pr_get" is four edits away
      {"ab", ""},
      {"", ""},
      {"notes", ""},  // begins three tools
  };
  for (const auto& [name, want] : kCases) {
    EXPECT_EQ(nearestToolName(name), want) << name;
  }
}

TEST(CheckToolNamesTest, ReportsTheFirstUnknownName) {
  EXPECT_TRUE(checkToolNames("", "-tools").ok());
  EXPECT_TRUE(checkToolNames(" board , task_get,", "-tools").ok());
  const absl::Status s = checkToolNames("board,bord,nope", "HALVORO_MCP_TOOLS");
  EXPECT_TRUE(absl::IsInvalidArgument(s));
  EXPECT_EQ(std::string(s.message()),
            "unknown tool \"bord\" in HALVORO_MCP_TOOLS (did you mean board?)");
}

}  // namespace
}  // namespace halvoro::mcp
