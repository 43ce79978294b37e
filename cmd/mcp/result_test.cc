/*
 * Checks the texts jsonResult() gives for records and string maps by comparing them with literals.
 * Messages are built from protobuf text format, converted, and checked for both text and error
 * flag. The last test carries a text on into a JSON answer line, to show that a character cut in
 * half does not make the line invalid.
 */
#include "cmd/mcp/result.h"

#include <string>
#include <string_view>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/messages.pb.h"
#include "halvoro/v1/projects.pb.h"
#include "halvoro/v1/tasks.pb.h"
#include "internal/jsonw/json_writer.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {
namespace {

template <typename T>
T parse(std::string_view text) {
  T msg;
  // A failed parse is reported but not fatal: the caller still gets a message, and the comparison
  // that follows may fail as well.
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(std::string(text), &msg))
      << text;
  return msg;
}

// One conversion, already carried out when the table is built, next to the exact text it must
// give.
struct Case {
  std::string_view name;
  ToolResult got;
  std::string_view want;
};

// Fields at their default are treated differently by the two forms. UFN writes a zero, as in
// "p:0", while JSON leaves out an enum at zero and empty file content. A sub-message that is set
// but empty still appears, as "stats":{}, and an empty string in a list is kept, as in
// "labels":[""].
TEST(JsonResultTest, UfnForTasksJsonForTheRest) {
  const Case kCases[] = {
      {"task",
       jsonResult(parse<v1::Task>(R"(id: "t1" number: 3 title: "a<b")")),
       "t;i:t1;n:3;p:0;ti:a<b;/"},
      {"task list",
       jsonResult(
           parse<v1::TaskList>(R"(tasks { number: 1 } tasks { number: 2 })")),
       "n:1;p:0\nn:2;p:0"},
      {"empty task list", jsonResult(v1::TaskList()), ""},
      {"board holding a task", jsonResult(parse<v1::BoardState>(R"(
           sprint { velocity: 0.1 }
           columns { column { name: "Doing" } tasks { id: "t1" title: "a<b&c" labels: "" } }
           stats {})")),
       R"({"sprint":{"velocity":0.1},"columns":[{"column":{"name":"Doing"},)"
       R"("tasks":[{"id":"t1","title":"a\u003cb\u0026c","labels":[""]}]}],"stats":{}})"},
      {"empty record", jsonResult(v1::BoardState()), "{}"},
      {"file bytes",
       jsonResult(
           parse<v1::FileResponse>(R"(path: "a.txt" content: "abc" size: 3)")),
       R"({"path":"a.txt","content":"YWJj","size":3})"},
      {"empty file", jsonResult(parse<v1::FileResponse>(R"(path: "e")")),
       R"({"path":"e"})"},
      {"map sorted",
       jsonResult(parse<v1::Message>(
           R"(metadata { key: "b" value: "2" } metadata { key: "a" value: "1" })")),
       R"({"metadata":{"a":"1","b":"2"}})"},
      {"enum as number",
       jsonResult(parse<v1::GitFlowConfig>("strategy: TRUNK_BASED")),
       R"({"strategy":2})"},
      {"enum at zero left out",
       jsonResult(parse<v1::GitFlowConfig>("strategy: GITFLOW")), "{}"},
      {"string map",
       jsonResult(std::map<std::string, std::string>{{"kind", "quota"},
                                                     {"action", "wait"}}),
       R"({"action":"wait","kind":"quota"})"},
      {"list of string maps",
       jsonResult(std::vector<std::map<std::string, std::string>>{
           {{"name", "ai_review"}, {"capabilities", "review"}},
           {{"name", "ai_fix"}}}),
       R"([{"capabilities":"review","name":"ai_review"},{"name":"ai_fix"}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Checked apart from the text, because an empty list rightly gives an empty text without being
    // an error.
    EXPECT_FALSE(c.got.is_error);
    EXPECT_EQ(c.got.text, c.want);
  }
}

// Without a JSON form the result is an error that names the value, never an
// empty text presented as success.
TEST(JsonResultTest, NonFiniteFloatIsAnError) {
  // Both infinities are tried because the message carries the sign.
  const std::pair<ToolResult, std::string_view> kCases[] = {
      {jsonResult(parse<v1::BoardState>(
           R"(board { name: "b" } sprint { velocity: nan })")),
       "json: unsupported value: NaN"},
      {jsonResult(parse<v1::QAGate>("threshold: inf")),
       "json: unsupported value: +Inf"},
      {jsonResult(parse<v1::QAGate>("threshold: -inf")),
       "json: unsupported value: -Inf"},
  };
  for (const auto& [got, message] : kCases) {
    EXPECT_TRUE(got.is_error);
    // The text must be the message alone, with no part of the record's JSON before it.
    EXPECT_EQ(got.text, message);
  }
}

// A UFN cut can split a character; the answer line must still be valid JSON,
// with U+FFFD for each stray byte.
TEST(JsonResultTest, CutCharacterStaysValidInTheAnswerLine) {
  const ToolResult result = jsonResult(parse<v1::Task>(
      R"(project_id: "abcdefg\303\251xyz" title: "caf\303\251")"));
  // Eight bytes of project_id remain, and the eighth is the first half of a two-byte character.
  // The result itself keeps that stray byte.
  ASSERT_EQ(result.text, "t;n:0;p:0;pr:abcdefg\xc3;ti:caf\xc3\xa9;/");
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)";
  // This is the step that replaces the stray byte, so the text has to pass through it before the
  // line is parsed.
  jsonw::AppendString(result.text, &line);
  line.append("}]}}");
  // With exceptions turned off, a line that is not valid JSON shows up as a discarded value.
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  EXPECT_EQ(parsed["result"]["content"][0]["text"],
            "t;n:0;p:0;pr:abcdefg\xef\xbf\xbd;ti:caf\xc3\xa9;/");
}

}  // namespace
}  // namespace halvoro::mcp
