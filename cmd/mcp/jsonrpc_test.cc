/*
 * Pins the exact bytes of the JSON-RPC layer: Base64 decoding, tool definitions, echoed ids,
 * decoded request lines and tool answers. Fixed tables of input and expected output cover the
 * small functions. Two tests instead compare two routes to one result: decodeCommonEnvelope()
 * against decodeFullEnvelope(), and answers rendered straight into escaped form against
 * twoStepLine(). The answer test draws its awkward strings and bytes from a generator with a fixed
 * seed, passed by reference through the helpers, so the order of the draws decides what each
 * record holds.
 */
#include "cmd/mcp/jsonrpc.h"

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cmd/mcp/result.h"
#include "gtest/gtest.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/messages.pb.h"
#include "halvoro/v1/tasks.pb.h"

namespace halvoro::mcp {
namespace {

// Covers the three endings of a valid input (one pad, none, two) and the empty input, then the
// offset each kind of malformed input reports.
TEST(DecodeBase64Test, StandardPaddedOnly) {
  EXPECT_EQ(*decodeBase64("Ym9hcmQ="), "board");
  EXPECT_EQ(*decodeBase64("YWJj"), "abc");
  EXPECT_EQ(*decodeBase64("YQ=="), "a");
  EXPECT_EQ(*decodeBase64(""), "");
  // The offset is where decoding had to stop, which can be the input's length: "YWJ" ends inside
  // its quantum and gives 3. "Y===" gives 1, as one character cannot make a byte; "YQ==YQ==" gives
  // 4, the first byte after the padding that had to end the input; "YW-j" gives 2, as '-' is
  // outside the standard alphabet.
  const std::pair<std::string, std::string> kBad[] = {
      {"!!", "illegal base64 data at input byte 0"},
      {"YWJ", "illegal base64 data at input byte 3"},
      {"YQ", "illegal base64 data at input byte 2"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},
      {"YW-j", "illegal base64 data at input byte 2"},
  };
  for (const auto& [in, msg] : kBad) {
    absl::StatusOr<std::string> got = decodeBase64(in);
    // Stops here on success, since the message below exists only for a failed status.
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(std::string(got.status().message()), msg) << in;
  }
}

// The definition is compared as text, so the order of keys and the absence of whitespace count as
// much as the values.
TEST(ToolDefinitionTest, WritesTheListForm) {
  // The parameters are deliberately not in name order: "priority" is declared last but written
  // first. A parameter without a type comes out as "string", and openWorldHint is written although
  // these hints do not mention it.
  const ToolDef def{
      .name = "task_create",
      .description = "Create a new task in a project",
      .params = {{.name = "project_id",
                  .description = "Project ID",
                  .required = true},
                 {.name = "title",
                  .description = "Task title",
                  .required = true},
                 {.name = "type", .description = "Task type"},
                 {.name = "priority", .type = "number", .description = "P"}},
      .hints = {.read_only = false, .destructive = false, .idempotent = false}};
  std::string out;
  appendToolDefinition(def, &out);
  EXPECT_EQ(
      out,
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true},)"
      R"("description":"Create a new task in a project","inputSchema":{"properties":{)"
      R"("priority":{"description":"P","type":"number"},"project_id":{"description":"Project ID","type":"string"},)"
      R"("title":{"description":"Task title","type":"string"},"type":{"description":"Task type","type":"string"}},)"
      R"("required":["project_id","title"],"type":"object"},"name":"task_create"})");

  // appendToolDefinition() adds to what the string holds, so the first definition has to go.
  out.clear();
  // With no hints given the tool is announced as destructive and not read-only. Empty properties
  // and required are still written, not left out.
  appendToolDefinition({.name = "status", .description = "S"}, &out);
  EXPECT_EQ(
      out,
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
      R"("description":"S","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"status"})");
}

// A client matches answers to requests by id, so a string must stay a string and a number must
// keep its value.
TEST(ResultLineTest, EchoesTheIdWithItsType) {
  // The string case is parsed to a< and then escaped again, which restores the same bytes. The two
  // long integers are the lowest int64 and the highest uint64, which a detour through double would
  // round. Whole numbers lose their float spelling, so 7.0 gives 7 and 1e3 gives 1000, while 1.5
  // stays as it is.
  const std::pair<std::string, std::string> kCases[] = {
      {R"("a\u003c")", R"({"jsonrpc":"2.0","id":"a\u003c","result":{}})"},
      {"7", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"-9223372036854775808",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {"18446744073709551615",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"7.0", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"1e3", R"({"jsonrpc":"2.0","id":1000,"result":{}})"},
      {"1.5", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
  };
  for (const auto& [id, want] : kCases) {
    EXPECT_EQ(resultLine(encodeId(nlohmann::json::parse(id)), "{}"), want)
        << id;
  }
}

TEST(DecodeEnvelopeTest, ANulByteMakesTheWholeLineMalformed) {
  using namespace std::string_literals;
  // The s suffix makes this a std::string, so the NUL is appended as one byte between two requests
  // that would each be valid alone.
  const std::string line = R"({"jsonrpc":"2.0","id":5,"method":"ping"})"s +
                           '\0' + R"({"jsonrpc":"2.0","id":6,"method":"ping"})";
  Envelope env;
  // The id is null rather than 5: a reader that stopped at the NUL would accept the first request
  // and silently lose the second.
  EXPECT_EQ(
      decodeEnvelope(line, &env),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// The reader of the common shape against the full one: which lines it takes
// (the common ones, so that it serves), and that whatever it takes decodes
// exactly as through the whole JSON value.
TEST(DecodeEnvelopeTest, TheCommonShapeDecodesAsTheFullValue) {
  using namespace std::string_literals;
  // The flag says whether the common reader must take the line, not whether the line is valid: an
  // id of 7.0 is refused here yet decodes in the full reader. A 19-digit id is refused even where
  // it would fit 64 bits, because the limit is 18 digits. Params are judged more loosely: with
  // {"a":1,"a":2} the plain builder gives up at the repeated key, the scanner goes back, and the
  // JSON parser reads the object, so the line is still taken.
  const std::pair<std::string, bool> kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})",
       true},
      {" \t{ \"params\" : {\"a\":[1,{\"b\":\"}]\\\"\"}],\"c\":\"\xc3\xa9\"} "
       ",\r\n"
       " \"method\":\"ping\" ,\"id\":\"<a&b>\",\"jsonrpc\":\"2.0\" }\r ",
       true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
      {R"({"method":"notifications/cancelled","params":{"requestId":7},"jsonrpc":"2.0"})",
       true},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping","params":{}})", true},
      // Params built without the parser, and those it reads.
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":[1,-2,true,)"
       R"(false,null,{"b":[]},[[]]],"c":{ "d" : 0 },"e":"x y"}})",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":1,"a":2}})", true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":{"a":1,"a":[]}}})",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":1.5,"b":-0,)"
       R"("c":1e2,"d":12345678901234567890,"e":"é","f":[[[[[[[[[]]]]]]]]]}})",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":tru}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":nulll}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":[1 2]}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":01}})", false},
      {R"({"jsonrpc":"2.0","id":-12,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":123456789012345678,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":-123456789012345678,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":"","method":""})", true},
      // Ids whose echo is not their spelling, or that are no ids at all.
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":01,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1234567890123456789,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":-,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":"a\u0041","method":"ping"})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\",\"method\":\"ping\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"ping\"}", false},
      // Keys: escaped, repeated, unknown, missing.
      {R"({"jsonrpc":"2.0","\u0069d":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","error":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":0})", false},
      {R"({"jsonrpc":"2.0","id":1})", false},
      {R"({"id":1,"method":"ping"})", false},
      {R"({})", false},
      {"", false},
      // Version, method and params of another kind.
      {R"({"jsonrpc":"2.1","id":1,"method":"ping"})", false},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":null})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools\/call"})", false},
      {R"({"jsonrpc":"2.0","method":""})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", false},
      {R"({"jsonrpc":"2.0","method":"n","params":"x"})", false},
      // Malformed JSON, inside params or around the object.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"a\":"
       "\"\xff\"}}",
       false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"a\":"
       "\"\xed\xa0\x80\"}}",
       false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[}]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":"\"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", false},
      {R"({"jsonrpc":"2.0" "id":1,"method":"ping"})", false},
      {"\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", false},
      {"\f{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", false},
  };
  for (const auto& [line, common] : kCases) {
    SCOPED_TRACE(line);
    // Two separate envelopes, so nothing one reader sets can hide what the other missed.
    Envelope fast, full;
    const std::optional<std::string> fault = decodeFullEnvelope(line, &full);
    // Fatal on a mismatch, because the checks below depend on which reader took the line.
    ASSERT_EQ(decodeCommonEnvelope(line, &fast), common);
    if (!common) {
      // Left alone, for the full reader to fill.
      EXPECT_EQ(fast.id, "null");
      // Params may have been read before the line fails, as with {"a":1}]} where the stray bracket
      // follows a complete object. They must not have reached the envelope by then.
      EXPECT_TRUE(fast.params.is_null());
      continue;
    }
    // The common reader reports no faults of its own, so a line it takes must be one the full
    // reader accepts.
    EXPECT_EQ(fault, std::nullopt);
    EXPECT_EQ(fast.id, full.id);
    EXPECT_EQ(fast.method, full.method);
    // Comparing the text is stricter than comparing the json values, which count 1 and 1.0 as
    // equal.
    EXPECT_EQ(fast.params.dump(), full.params.dump());
    EXPECT_EQ(fast.is_notification, full.is_notification);
    // Expected to be false on both sides: a result or error key makes the common reader refuse the
    // line.
    EXPECT_EQ(fast.is_response, full.is_response);
  }
}

// A cancellation is matched by the encoded id text, so it has to come out just as the answer to
// the request would spell it.
TEST(CancelledRequestIdTest, NamesTheIdAsAnswersEchoIt) {
  // 7 and 7.0 both give 7 and so name the same request, while the string "7" keeps its quotes and
  // names a different one. An id that is null, an array or absent names nothing, and neither does
  // another method.
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})",
       "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.0,"reason":"x"}})",
       "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})",
       R"("7")"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":null}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7]}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":7}})",
       std::nullopt},
      // A request of that name is no notification.
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":7}})",
       std::nullopt},
  };
  for (const auto& [line, want] : kCases) {
    Envelope env;
    // Each line has to decode without a fault, even one lacking requestId, so that an empty result
    // below comes from cancelledRequestId() and not from a failed decode.
    ASSERT_EQ(decodeEnvelope(line, &env), std::nullopt) << line;
    EXPECT_EQ(cancelledRequestId(env), want) << line;
  }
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
  for (size_t i = 0; i < pieces; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

// Unlike awkwardText(), the result has an exact length in bytes.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  // The cast keeps the low eight bits of each draw, so NUL and bytes above 0x7f occur too.
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The answer line as it was built before answers were rendered straight
// into their escaped form: the record's JSON text, then that text escaped.
std::string twoStepLine(std::string_view id,
                        const google::protobuf::Message& record) {
  std::string line;
  appendToolAnswer(id, jsonResult(record), &line);
  // appendToolAnswer() leaves the line feed off, while the parts compared with this line include
  // it.
  return line + "\n";
}

// Each record is rendered by the two-step reference and by three other routes: escaped text in
// parts, escaped text in one line, and plain text in parts. All must agree byte for byte.
TEST(ToolAnswerTest, DirectRenderingWritesTheTwoStepBytes) {
  // A fixed seed gives the same records on each run, so a failing record number can be reproduced.
  // Adding or moving a draw changes the records after it.
  std::mt19937 rng(11);
  // Held by base class so that one loop can render several record types.
  std::vector<std::unique_ptr<google::protobuf::Message>> records;
  // Base64 of every length around the word steps and the encoder's pieces.
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 3071, 3072, 3073, 3074,
                   6150, 100001}) {
    auto file = std::make_unique<v1::FileResponse>();
    file->set_path(awkwardText(rng, 3));
    // Lengths on both sides of a multiple of three vary the padding: 3072 bytes encode to 4096
    // characters with none, 3071 need one '=' and 3073 need two.
    file->set_content(randomBytes(rng, n));
    file->set_size(static_cast<int64_t>(n));
    records.push_back(std::move(file));
  }
  for (int i = 0; i < 40; ++i) {
    auto msg = std::make_unique<v1::Message>();
    // Grows from 1 piece to 274 at i = 39, so escapes fall at many different offsets.
    msg->set_content(awkwardText(rng, 1 + i * 7));
    // Arbitrary bytes, from an empty name up to 39 of them.
    msg->set_sender_name(randomBytes(rng, i));
    (*msg->mutable_metadata())[awkwardText(rng, 2)] = awkwardText(rng, 4);
    (*msg->mutable_metadata())["plain"] = "";
    records.push_back(std::move(msg));
  }
  auto board = std::make_unique<v1::BoardState>();
  // 0.1f widened to double is 0.10000000149011612, so a route that lost the float type could write
  // other digits.
  board->mutable_sprint()->set_velocity(0.1f);
  board->mutable_sprint()->set_goal(awkwardText(rng, 50));
  auto* column = board->add_columns();
  // The quotes are escaped twice, once in the record's JSON and once when that JSON becomes a
  // string in the answer: " turns into \" and then into \\\".
  column->mutable_column()->set_name("Doing \"now\"");
  // Puts special characters inside a repeated message within another, so nested fields are
  // rendered as well as top-level ones.
  column->add_tasks()->set_title("a<b&c\xe2\x80\xa8");
  records.push_back(std::move(board));
  auto task = std::make_unique<v1::Task>();  // written in UFN: no JSON text
  // The text is not JSON here, but it still has to be escaped the same way on each route.
  task->set_title(awkwardText(rng, 20));
  records.push_back(std::move(task));
  auto no_json = std::make_unique<v1::BoardState>();  // an error result
  // JSON has no number for NaN. The error result this leads to also brings the isError member
  // after the content under comparison.
  no_json->mutable_sprint()->set_velocity(std::nanf(""));
  records.push_back(std::move(no_json));

  for (const std::string id : {"7", "\"req-\\u2028\""}) {
    // The index identifies a failing record: 0 to 16 are files, 17 to 56 messages, 57 the board,
    // 58 the task and 59 the board with NaN.
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string want = twoStepLine(id, *records[i]);
      // The result is made afresh for each call, because toolAnswerParts() takes it by value and
      // moves an escaped text into the body.
      LineParts parts = toolAnswerParts(id, escapedJsonResult(*records[i]));
      EXPECT_EQ(parts.head + parts.body + parts.tail, want) << "record " << i;
      std::string line;
      appendToolAnswer(id, escapedJsonResult(*records[i]), &line);
      // The single-line form carries no line feed, so one is added to match the reference.
      EXPECT_EQ(line + "\n", want) << "record " << i;
      // A plain result in parts too (a handler's own text).
      parts = toolAnswerParts(id, jsonResult(*records[i]));
      // This text arrives unescaped, so toolAnswerParts() has to escape it while filling the body
      // instead of moving it.
      EXPECT_EQ(parts.head + parts.body + parts.tail, want) << "record " << i;
    }
  }
}

}  // namespace
}  // namespace halvoro::mcp
