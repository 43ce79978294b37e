// The two protocol eras on the real program against the recording backend:
// a 2026-07-28 session that never sends initialize, a 2025 session answered
// as it always was, and the input check, which keeps refused calls away from
// the backend.
#include <fstream>
#include <sstream>
#include <string>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using nlohmann::json;

std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(HALVORO_SOURCE_DIR) + "/tests/golden/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The instructions as the golden file holds them, without its final line
// feed.
std::string goldenInstructions() {
  std::string text = readGolden("instructions.txt");
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The golden tools/list answer line (the file has a line feed before each
// tool but the first, and one at the end).
std::string goldenToolsList() {
  std::string text = readGolden("tools_list.json");
  std::erase(text, '\n');
  return text;
}

// `params` with the 2026-era _meta: protocol version and client capabilities.
json modern(json params = json::object(), const json& version = "2026-07-28") {
  params["_meta"] = {
      {"io.modelcontextprotocol/protocolVersion", version},
      {"io.modelcontextprotocol/clientCapabilities", json::object()},
      {"io.modelcontextprotocol/clientInfo",
       {{"name", "era-test"}, {"version", "1"}}}};
  return params;
}

json toolCall(const std::string& name, const json& arguments) {
  return {{"name", name}, {"arguments", arguments}};
}

// A full task id: no lookup in the project first.
constexpr char kTaskId[] = "3f2a9c1e-5b7d-4e2a-9a0b-c3d4e5f6a7b8";
// The recording backend answers every call with an empty record; a task
// renders as this record.
constexpr char kEmptyTask[] = "t;n:0;p:0;/";

class EraE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
    p_ = McpProcess::Start(mcpBinary(),
                           {.args = {"-insecure", "-addr", backend_->address()},
                            .env = {{"HALVORO_PROJECT", "demo"}}});
  }

  void TearDown() override {
    p_->closeInput();
    EXPECT_EQ(p_->wait(), 0);
    EXPECT_EQ(p_->stderrText(), "");
  }

  std::unique_ptr<devbackend::Backend> backend_;
  std::unique_ptr<McpProcess> p_;
};

const json kServerMeta = {{"io.modelcontextprotocol/serverInfo",
                           {{"name", "halvoro"}, {"version", "5.2.0"}}}};

TEST_F(EraE2ETest, ModernSessionWithoutInitialize) {
  std::optional<json> got = p_->call(1, "server/discover", modern());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["result"],
            json({{"resultType", "complete"},
                  {"supportedVersions", {"2026-07-28"}},
                  {"capabilities", {{"tools", json::object()}}},
                  {"instructions", goldenInstructions()},
                  {"ttlMs", 3600000},
                  {"cacheScope", "public"},
                  {"_meta", kServerMeta}}));

  // The golden list, each tool with its output schema (the schemas
  // themselves are tools_list_e2e_test's).
  got = p_->call(2, "tools/list", modern());
  ASSERT_TRUE(got.has_value());
  json want = json::parse(goldenToolsList())["result"];
  want["resultType"] = "complete";
  want["ttlMs"] = 3600000;
  want["cacheScope"] = "public";
  want["_meta"] = kServerMeta;
  json listed = (*got)["result"];
  for (json& tool : listed["tools"]) {
    EXPECT_TRUE(tool["outputSchema"].is_object()) << tool["name"];
    tool.erase("outputSchema");
  }
  EXPECT_EQ(listed, want);

  // A local tool, then a backend tool: both results name their kind and
  // the server, and carry their data beside the text.
  got = p_->call(3, "tools/call",
                 modern(toolCall("error_classify", {{"error", "timeout"}})));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["result"]["resultType"], "complete");
  EXPECT_EQ((*got)["result"]["_meta"], kServerMeta);
  EXPECT_FALSE((*got)["result"].contains("isError"));
  EXPECT_EQ((*got)["result"]["structuredContent"], json::parse(toolText(got)));
  got = p_->call(4, "tools/call",
                 modern(toolCall("task_get", {{"task_id", kTaskId}})));
  EXPECT_EQ(toolText(got), kEmptyTask);
  ASSERT_EQ(backend_->Calls().size(), 1u);
  EXPECT_EQ(backend_->Calls()[0].method, "/halvoro.v1.TaskService/GetTask");
  EXPECT_EQ((*got)["result"]["resultType"], "complete");
  EXPECT_EQ((*got)["result"]["_meta"], kServerMeta);
  EXPECT_EQ((*got)["result"]["structuredContent"], json::object());

  // Refused arguments reach no handler and no backend, and carry no data.
  backend_->Reset();
  got = p_->call(5, "tools/call", modern(toolCall("task_get", {{"x", 1}})));
  EXPECT_EQ(toolText(got), "ERROR: invalid arguments: task_id is required");
  EXPECT_EQ((*got)["result"]["resultType"], "complete");
  EXPECT_EQ((*got)["result"]["_meta"], kServerMeta);
  EXPECT_FALSE((*got)["result"].contains("structuredContent"));

  // Requests the era cannot serve.
  const std::pair<json, json> kRefused[] = {
      {modern(json::object(), "2099-01-01"),
       {{"code", -32022},
        {"message", "Unsupported protocol version"},
        {"data",
         {{"supported", {"2026-07-28"}}, {"requested", "2099-01-01"}}}}},
      {{{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}},
       {{"code", -32602},
        {"message",
         "invalid _meta: io.modelcontextprotocol/clientCapabilities is "
         "required"}}},
  };
  int id = 10;
  for (const auto& [params, error] : kRefused) {
    SCOPED_TRACE(params.dump());
    got = p_->call(++id, "tools/list", params);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["error"], error);
  }
  got = p_->call(++id, "ping", modern());
  EXPECT_EQ((*got)["error"],
            json({{"code", -32601}, {"message", "Method ping not found"}}));
  EXPECT_TRUE(backend_->Calls().empty());
}

// With -structured-output off, a 2026-era client gets the list and the
// results without output schemas or data.
TEST(EraStructuredOutputTest, OffLeavesSchemasAndDataOut) {
  std::unique_ptr<devbackend::Backend> backend;
  ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend));
  auto p = McpProcess::Start(
      mcpBinary(), {.args = {"-insecure", "-addr", backend->address()},
                    .env = {{"HALVORO_STRUCTURED_OUTPUT", "off"}}});
  std::optional<json> got = p->call(1, "tools/list", modern());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["result"]["tools"],
            json::parse(goldenToolsList())["result"]["tools"]);
  got = p->call(2, "tools/call",
                modern(toolCall("task_get", {{"task_id", kTaskId}})));
  EXPECT_EQ(toolText(got), kEmptyTask);
  EXPECT_FALSE((*got)["result"].contains("structuredContent"));
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(EraE2ETest, LegacySessionAnswersAsBefore) {
  p_->send(request(0, "initialize",
                   {{"protocolVersion", "2025-11-25"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "host"}, {"version", "1"}}}}));
  p_->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  p_->send(request(1, "tools/list"));
  ASSERT_TRUE(p_->waitForLines(2));
  std::vector<std::string> lines = p_->stdoutLines();
  // The answers as they always were, apart from the instructions.
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"halvoro","version":"5.2.0"},"instructions":)" +
          json(goldenInstructions()).dump() + "}}");
  EXPECT_EQ(lines[1], goldenToolsList());

  // Refused arguments: a plain error result, and no backend call.
  std::optional<json> got =
      p_->call(2, "tools/call", toolCall("board", {{"project_id", 42}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      (*got)["result"],
      json({{"content",
             {{{"type", "text"},
               {"text", "invalid arguments: project_id must be a string"}}}},
            {"isError", true}}));
  got = p_->call(3, "tools/call", toolCall("task_get", json::object()));
  EXPECT_EQ(toolText(got), "ERROR: invalid arguments: task_id is required");
  EXPECT_TRUE(backend_->Calls().empty());

  // Arguments that pass are handled as before; an optional one given as
  // null is left out as if it were not given.
  const json kCreates[] = {
      {{"project_id", "demo"}, {"title", "t"}, {"unknown", 1}},
      {{"project_id", "demo"},
       {"title", "t"},
       {"type", nullptr},
       {"priority", nullptr}},
  };
  int id = 10;
  for (const json& arguments : kCreates) {
    got = p_->call(++id, "tools/call", toolCall("task_create", arguments));
    EXPECT_EQ(toolText(got), kEmptyTask);
  }
  const std::vector<devbackend::Call> creates = backend_->Calls();
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].RequestText(), creates[1].RequestText());

  // The same connection may speak the other era: each request is answered
  // in the era it claims.
  got = p_->call(5, "tools/call",
                 modern(toolCall("task_get", {{"task_id", kTaskId}})));
  EXPECT_EQ(toolText(got), kEmptyTask);
  EXPECT_EQ((*got)["result"]["resultType"], "complete");
  got = p_->call(6, "ping");
  EXPECT_EQ((*got)["result"], json::object());
}

}  // namespace
}  // namespace halvoro::test
