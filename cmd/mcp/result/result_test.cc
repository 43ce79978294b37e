/*
 * Checks the text and data of tool results built from records, string maps and prose, and that the
 * answer line made from them has the same bytes by every road. Two table tests compare results
 * with literal texts, and a third follows one cut character into a finished line. The last test
 * fills a list of awkward records, takes the line from twoStepLine as the reference, and holds the
 * direct and in-parts renderings against it. The same reference then goes to
 * expectDataBesideTheSameText, which gets the typed line from lineWithData and compares the two.
 */
#include "cmd/mcp/result/result.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mcp/protocol/answers.h"
#include "gtest/gtest.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/messages.pb.h"
#include "halvoro/v1/projects.pb.h"
#include "halvoro/v1/tasks.pb.h"
#include "internal/jsonw/json_writer.h"
#include "internal/testutil/text_format.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {
namespace {

using testutil::parse;

// One row of the table below. `got` is computed while the table is built, so every conversion has
// run before the first check; `want` only views a string literal.
struct Case {
  std::string_view name;
  ToolResult got;
  std::string_view want;
};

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
    // All rows share the two checks below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.got.is_error);
    EXPECT_EQ(c.got.text, c.want);
  }
}

// Without a JSON form the result is an error that names the value, never an
// empty text presented as success.
TEST(JsonResultTest, NonFiniteFloatIsAnError) {
  // The first row sets a valid board beside the NaN: the text must be the message alone, with no
  // part of the JSON already rendered.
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
    EXPECT_EQ(got.text, message);
  }
}

// A UFN cut can split a character; the answer line must still be valid JSON,
// with U+FFFD for each stray byte.
TEST(JsonResultTest, CutCharacterStaysValidInTheAnswerLine) {
  // The project id comes out as its first 8 bytes: seven letters and 0xC3, the first half of a
  // two-byte character whose 0xA9 is cut off with "xyz". The title holds the same character whole,
  // so one line shows both outcomes.
  const ToolResult result = jsonResult(parse<v1::Task>(
      R"(project_id: "abcdefg\303\251xyz" title: "caf\303\251")"));
  ASSERT_EQ(result.text, "t;n:0;p:0;pr:abcdefg\xc3;ti:caf\xc3\xa9;/");
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)";
  // AppendString writes the quotes around the text itself, which is why the literal before it ends
  // at the colon and the one after it starts with a brace.
  jsonw::AppendString(result.text, &line);
  line.append("}]}}");
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the check
  // below can print the line.
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  EXPECT_EQ(parsed["result"]["content"][0]["text"],
            "t;n:0;p:0;pr:abcdefg\xef\xbf\xbd;ti:caf\xc3\xa9;/");
}

// Text that exercises every escape: quotes, backslashes, control
// characters, < > &, U+2028/2029, valid multi-byte characters and bytes that
// are not UTF-8, at random places and in runs of random length.
std::string awkwardText(std::mt19937& rng, size_t pieces) {
  static const std::vector<std::string> kPieces = {"plain words ",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   std::string(1, '\0'),
                                                   "\x1f",
                                                   "\x7f",
                                                   "<",
                                                   ">",
                                                   "&",
                                                   "\xe2\x80\xa8",
                                                   "\xe2\x80\xa9",
                                                   "h\xc3\xa9",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xff",
                                                   "\xc3",
                                                   "\xed\xa0\x80",
                                                   "\\u0041",
                                                   "{\"k\":[1,2]}",
                                                   "abcdefgh",
                                                   "\xe2\x80"};
  std::string out;
  // The standard fixes the output sequence of mt19937, so a given seed picks the same pieces on
  // every run.
  for (size_t i = 0; i < pieces; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

// Any byte value can occur, so the result is mostly not valid UTF-8; zero gives an empty string.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The answer line as it was built before answers were rendered straight
// into their escaped form: the record's JSON text, then that text escaped.
std::string twoStepLine(std::string_view id,
                        const google::protobuf::Message& record) {
  std::string line;
  appendToolAnswer(id, jsonResult(record), &line);
  // appendToolAnswer leaves the line feed off, while the joined parts end with one; adding it here
  // lets both be compared with the same string.
  return line + "\n";
}

// The answer line of `result` for a client that takes typed results, in
// parts; the line form must give the same bytes.
std::string lineWithData(std::string_view id, const ToolResult& result) {
  const ResultFrame typed = {.structured = true};
  std::string line;
  appendToolAnswer(id, result, typed, &line);
  AnswerParts parts = toolAnswerParts(id, result, typed);
  EXPECT_EQ(parts.head + parts.body + parts.tail, line + "\n");
  return line;
}

// With data, the line holds the text's member exactly as `plain` (the line
// without data) does, and the data is the text's JSON value (a task's
// record, for a task); an error carries none.
void expectDataBesideTheSameText(std::string_view id, const ToolResult& result,
                                 const std::string& plain) {
  const std::string line = lineWithData(id, result);
  // Quotes inside the text are escaped, so a "content" key of the record's own JSON cannot match
  // here. The closing mark can occur inside the text, after a backslash, hence the search from the
  // end; the 3 added below is its length.
  const size_t from = plain.find("\"content\":");
  const size_t to = plain.rfind("\"}]");
  ASSERT_NE(from, std::string::npos);
  EXPECT_NE(line.find(plain.substr(from, to + 3 - from)), std::string::npos);
  const nlohmann::json answer = nlohmann::json::parse(line)["result"];
  if (result.is_error) {
    EXPECT_FALSE(answer.contains("structuredContent"));
    return;
  }
  // Must stop the function on failure: reading a missing key from a const json value is undefined.
  ASSERT_TRUE(answer.contains("structuredContent"));
  // The text is decoded from the line first and then parsed as JSON itself. For a task, whose text
  // is UFN, only the presence of the data is checked.
  if (result.data_kind == ResultData::kJson) {
    EXPECT_EQ(
        answer["structuredContent"],
        nlohmann::json::parse(answer["content"][0]["text"].get<std::string>()));
  }
}

TEST(ToolAnswerTest, DirectRenderingWritesTheTwoStepBytes) {
  std::mt19937 rng(11);
  std::vector<std::unique_ptr<google::protobuf::Message>> records;
  // Base64 of every length around the word steps and the encoder's pieces.
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 3071, 3072, 3073, 3074,
                   6150, 100001}) {
    auto file = std::make_unique<v1::FileResponse>();
    file->set_path(awkwardText(rng, 3));
    // The length modulo 3 decides the padding: 3072 bytes need none, 3073 end in two "=" and 3074
    // in one.
    file->set_content(randomBytes(rng, n));
    file->set_size(static_cast<int64_t>(n));
    records.push_back(std::move(file));
  }
  for (int i = 0; i < 40; ++i) {
    auto msg = std::make_unique<v1::Message>();
    msg->set_content(awkwardText(rng, 1 + i * 7));
    // Runs from an empty name to 39 random bytes, next to contents of 1 to 274 pieces.
    msg->set_sender_name(randomBytes(rng, i));
    (*msg->mutable_metadata())[awkwardText(rng, 2)] = awkwardText(rng, 4);
    (*msg->mutable_metadata())["plain"] = "";
    records.push_back(std::move(msg));
  }
  auto board = std::make_unique<v1::BoardState>();
  board->mutable_sprint()->set_velocity(0.1f);
  board->mutable_sprint()->set_goal(awkwardText(rng, 50));
  auto* column = board->add_columns();
  column->mutable_column()->set_name("Doing \"now\"");
  column->add_tasks()->set_title("a<b&c\xe2\x80\xa8");
  records.push_back(std::move(board));
  auto task = std::make_unique<v1::Task>();  // written in UFN: no JSON text
  task->set_title(awkwardText(rng, 20));
  records.push_back(std::move(task));
  auto no_json = std::make_unique<v1::BoardState>();  // an error result
  no_json->mutable_sprint()->set_velocity(std::nanf(""));
  records.push_back(std::move(no_json));

  // Ids are passed as JSON text, so the string id brings its own quotes and an escape that must
  // reach the line unchanged.
  for (const std::string id : {"7", "\"req-\\u2028\""}) {
    for (size_t i = 0; i < records.size(); ++i) {
      // The error record goes through this as well: both result functions report the same message,
      // so the lines still have to match.
      const std::string want = twoStepLine(id, *records[i]);
      AnswerParts parts = toolAnswerParts(id, escapedJsonResult(*records[i]));
      EXPECT_EQ(parts.head + parts.body + parts.tail, want) << "record " << i;
      std::string line;
      appendToolAnswer(id, escapedJsonResult(*records[i]), &line);
      EXPECT_EQ(line + "\n", want) << "record " << i;
      // A plain result in parts too (a handler's own text).
      parts = toolAnswerParts(id, jsonResult(*records[i]));
      EXPECT_EQ(parts.head + parts.body + parts.tail, want) << "record " << i;
      expectDataBesideTheSameText(id, jsonResult(*records[i]), want);
    }
  }
  // Prose is its own data.
  for (int i = 0; i < 20; ++i) {
    const std::string text = awkwardText(rng, 1 + i * 5);
    std::string want;
    appendToolAnswer("1", textResult(text), &want);
    expectDataBesideTheSameText("1", textResult(text), want + "\n");
    const nlohmann::json got =
        nlohmann::json::parse(lineWithData("1", textResult(text)));
    // Bytes that are not UTF-8 must be replaced alike in both members, or the decoded strings
    // would differ.
    EXPECT_EQ(got["result"]["structuredContent"],
              got["result"]["content"][0]["text"]);
  }
}

}  // namespace
}  // namespace halvoro::mcp
