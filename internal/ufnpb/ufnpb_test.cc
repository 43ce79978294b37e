/*
 * Pins the exact text that TaskRecord, Tasks and Encode give for task messages. Tasks are parsed
 * from protobuf text format and the output is compared byte for byte, so a change in field order,
 * a code, escaping or cutting fails here. TaskRecord gives the long form of one task, Tasks one
 * short row per task, and Encode picks between them by message type. The lookup helpers codeOr and
 * nzInt are checked on their own at the end.
 */
#include "internal/ufnpb/ufnpb.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/testutil/text_format.h"

namespace halvoro::ufnpb {
namespace {

using testutil::parse;

// The ai_prompt, files and created_at fields are set on purpose although the expected record has
// no trace of them: a field that leaked into the output would break the comparison.
constexpr std::string_view kLoginTask = R"pb(
  id: "3f2a9c1e-5b7d-4e2a-9a0b-c3d4e5f6a7b8"
  project_id: "7d1e4b2a-0c3f-4a5b-8c9d-0e1f2a3b4c5d"
  number: 42
  type: "docs"
  status: "in_progress"
  priority: 2
  assignee_id: "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"
  branch: "feat/login"
  story_points: 5
  title: "Fix login redirect"
  labels: [ "auth", "ui" ]
  repos: "web"
  description: "Users land on /home; expected /start"
  ai_prompt: "not written"
  files: "not/written.go"
  created_at { seconds: 1 }
)pb";

// Type "feature" and priority 3 are the values a row leaves out, so this task's row goes from s:d
// straight to the title.
constexpr std::string_view kExportTask = R"pb(
  id: "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"
  number: 7
  status: "done"
  type: "feature"
  priority: 3
  title: "Add export"
)pb";

TEST(TaskEncodingTest, WorkedExample) {
  const auto login = parse<v1::Task>(kLoginTask);
  const auto exported = parse<v1::Task>(kExportTask);
  // The project id is cut to its first 8 bytes here while the task and assignee ids stay whole.
  // The slash inside feat/login is not escaped, and the description follows " ::: " as prose.
  EXPECT_EQ(
      TaskRecord(login),
      "t;i:3f2a9c1e-5b7d-4e2a-9a0b-c3d4e5f6a7b8;n:42;s:i;y:d;p:2;pr:7d1e4b2a;"
      "as:a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d;br:feat/login;pts:5;"
      "ti:Fix login redirect;lb;l:auth;l:ui;/;rp;r:web;/;/ ::: "
      "Users land on /home; expected /start");

  v1::TaskList list;
  *list.add_tasks() = login;
  EXPECT_EQ(Tasks(list.tasks()),
            "i:3f2a9c1e;n:42;s:i;y:d;p:2;as:a1b2c3d4 ::: Fix login redirect");
  *list.add_tasks() = exported;
  // Rows are joined by a line feed, with none after the last.
  EXPECT_EQ(Tasks(list.tasks()),
            "i:3f2a9c1e;n:42;s:i;y:d;p:2;as:a1b2c3d4 ::: Fix login redirect\n"
            "i:0b1c2d3e;n:7;s:d ::: Add export");
}

TEST(TaskEncodingTest, EdgeCases) {
  struct Case {
    std::string_view name;
    std::string_view task;  // text format
    std::string_view record;
    std::string_view row;
  };
  // Inputs are raw strings, so the text-format parser resolves their escapes; in the expected
  // strings the C++ compiler does. A row drops priority 3, not 0, hence p:0 when priority is
  // unset. The 8-byte cut ignores character boundaries: "abcdefg" plus a two-byte character keeps
  // just that character's first byte, \xc3.
  const Case kCases[] = {
      {"empty task", "", "t;n:0;p:0;/", "n:0;p:0"},
      {"defaults only dropped in the row", R"(type: "feature" priority: 3)",
       "t;n:0;y:f;p:3;/", "n:0"},
      {"type word without a code", R"(type: "task" priority: 1)",
       "t;n:0;y:task;p:1;/", "n:0;y:task;p:1"},
      {"codes are case-sensitive", R"(status: "Done")", "t;n:0;s:Done;p:0;/",
       "n:0;s:Done;p:0"},
      {"both spellings of cancelled", R"(status: "canceled" type: "infra")",
       "t;n:0;s:x;y:i;p:0;/", "n:0;s:x;y:i;p:0"},
      {"zero story points left out", "story_points: 0", "t;n:0;p:0;/",
       "n:0;p:0"},
      {"negative story points", "story_points: -2", "t;n:0;p:0;pts:-2;/",
       "n:0;p:0"},
      {"labels all empty", R"(labels: [ "", "" ])", "t;n:0;p:0;lb;/;/",
       "n:0;p:0"},
      {"blocked_by group", R"(blocked_by: [ "a", "b" ])",
       "t;n:0;p:0;bk;b:a;b:b;/;/", "n:0;p:0"},
      {"line feed in the title", R"(title: "one\ntwo")",
       "t;n:0;p:0;ti:one\ntwo;/", "n:0;p:0 ::: one\ntwo"},
      {"prose unescaped", R"(description: "a;b/c\\d")",
       "t;n:0;p:0;/ ::: a;b/c\\d", "n:0;p:0"},
      {"title escaped as a field, not as prose", R"(title: "/x;y")",
       "t;n:0;p:0;ti:\\/x\\;y;/", "n:0;p:0 ::: /x;y"},
      {"short project id whole", R"(project_id: "p1")", "t;n:0;p:0;pr:p1;/",
       "n:0;p:0"},
      {"project id cut inside a character", R"(project_id: "abcdefg\303\251")",
       "t;n:0;p:0;pr:abcdefg\xc3;/", "n:0;p:0"},
      {"ids whole in the record, cut in the row",
       R"(id: "0123456789" assignee_id: "abcdefghij" number: -1)",
       "t;i:0123456789;n:-1;p:0;as:abcdefghij;/",
       "i:01234567;n:-1;p:0;as:abcdefgh"},
      {"other fields",
       R"(qa_script_path: "qa.sh" qa_type: "e2e" docs_path: "d/x.md")",
       "t;n:0;p:0;qs:qa.sh;qt:e2e;dp:d/x.md;/", "n:0;p:0"},
      {"less-than and ampersand unchanged", R"(title: "a<b&c")",
       "t;n:0;p:0;ti:a<b&c;/", "n:0;p:0 ::: a<b&c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::TaskList list;
    *list.add_tasks() = parse<v1::Task>(c.task);
    EXPECT_EQ(TaskRecord(list.tasks(0)), c.record);
    EXPECT_EQ(Tasks(list.tasks()), c.row);
  }
}

TEST(EncodeTest, RecognisesTaskAndTaskListOnly) {
  const auto task = parse<v1::Task>(kExportTask);
  EXPECT_EQ(Encode(task), TaskRecord(task));

  v1::TaskList list;
  EXPECT_EQ(Encode(list), "");  // recognised, and empty
  *list.add_tasks() = task;
  EXPECT_EQ(Encode(list), "i:0b1c2d3e;n:7;s:d ::: Add export");

  // The board holds a task, yet gives nullopt: the outer message's type decides, not what is
  // nested in it. Nullopt also differs from the empty string of an empty list.
  v1::BoardState board;
  *board.add_columns()->add_tasks() = task;
  EXPECT_EQ(Encode(board), std::nullopt);
  EXPECT_EQ(Encode(v1::TaskRequest()), std::nullopt);
}

// A word missing from the table comes back unchanged, case included. Each table has its own codes,
// so "r" stands for both review and refactor.
TEST(CodeTest, CodeOrAndNzInt) {
  EXPECT_EQ(codeOr(kStatusCodes, "review"), "r");
  EXPECT_EQ(codeOr(kStatusCodes, "cancelled"), "x");
  EXPECT_EQ(codeOr(kTypeCodes, "refactor"), "r");
  EXPECT_EQ(codeOr(kTypeCodes, "Bug"), "Bug");
  EXPECT_EQ(codeOr(kTypeCodes, ""), "");
  EXPECT_EQ(nzInt(0), "");
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so negating that
  // literal would not give an int.
  EXPECT_EQ(nzInt(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(nzInt(13), "13");
}

}  // namespace
}  // namespace halvoro::ufnpb
