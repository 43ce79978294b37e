#include "cmd/mcp/jsonrpc.h"

#include <optional>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(DecodeBase64Test, StandardPaddedOnly) {
  EXPECT_EQ(*decodeBase64("Ym9hcmQ="), "board");
  EXPECT_EQ(*decodeBase64("YWJj"), "abc");
  EXPECT_EQ(*decodeBase64("YQ=="), "a");
  EXPECT_EQ(*decodeBase64(""), "");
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
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(std::string(got.status().message()), msg) << in;
  }
}

TEST(ToolDefinitionTest, WritesTheListForm) {
  const ToolDef def{
      .name = "task_create",
      .description = "Create a new task in a project",
      .params = {{.name = "project_id", .description = "Project ID", .required = true},
                 {.name = "title", .description = "Task title", .required = true},
                 {.name = "type", .description = "Task type"},
                 {.name = "priority", .type = "number", .description = "P"}},
      .hints = {.read_only = false, .destructive = false, .idempotent = false}};
  std::string out;
  appendToolDefinition(def, &out);
  EXPECT_EQ(out,
            R"({"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true},)"
            R"("description":"Create a new task in a project","inputSchema":{"properties":{)"
            R"("priority":{"description":"P","type":"number"},"project_id":{"description":"Project ID","type":"string"},)"
            R"("title":{"description":"Task title","type":"string"},"type":{"description":"Task type","type":"string"}},)"
            R"("required":["project_id","title"],"type":"object"},"name":"task_create"})");

  out.clear();
  appendToolDefinition({.name = "status", .description = "S"}, &out);
  EXPECT_EQ(out,
            R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
            R"("description":"S","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"status"})");
}

TEST(ResultLineTest, EchoesTheIdWithItsType) {
  const std::pair<std::string, std::string> kCases[] = {
      {R"("a\u003c")", R"({"jsonrpc":"2.0","id":"a\u003c","result":{}})"},
      {"7", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"-9223372036854775808", R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {"18446744073709551615", R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"7.0", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"1e3", R"({"jsonrpc":"2.0","id":1000,"result":{}})"},
      {"1.5", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
  };
  for (const auto& [id, want] : kCases) {
    EXPECT_EQ(resultLine(encodeId(nlohmann::json::parse(id)), "{}"), want) << id;
  }
}

TEST(DecodeEnvelopeTest, ANulByteMakesTheWholeLineMalformed) {
  using namespace std::string_literals;
  const std::string line =
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})"s + '\0' + R"({"jsonrpc":"2.0","id":6,"method":"ping"})";
  Envelope env;
  EXPECT_EQ(decodeEnvelope(line, &env),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

TEST(CancelledRequestIdTest, NamesTheIdAsAnswersEchoIt) {
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.0,"reason":"x"}})", "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})", R"("7")"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":null}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7]}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":7}})", std::nullopt},
      // A request of that name is no notification.
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":7}})", std::nullopt},
  };
  for (const auto& [line, want] : kCases) {
    Envelope env;
    ASSERT_EQ(decodeEnvelope(line, &env), std::nullopt) << line;
    EXPECT_EQ(cancelledRequestId(env), want) << line;
  }
}

}  // namespace
}  // namespace halvoro::mcp
