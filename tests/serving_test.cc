// MCP serving end to end: protocol answers, concurrency of tool calls and
// how serving ends.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using nlohmann::json;

std::unique_ptr<McpProcess> startToolServer() {
  return McpProcess::Start(HALVORO_TEST_TOOL_SERVER, {});
}

class ReleaseFile {
 public:
  ReleaseFile()
      : path_(testing::TempDir() + "/release-" + std::to_string(::getpid()) +
              "-" + std::to_string(counter_++)) {
    ::unlink(path_.c_str());
  }
  ~ReleaseFile() { ::unlink(path_.c_str()); }
  void release() { std::ofstream(path_) << "go"; }
  json holdArgs(const std::string& tag) const {
    return {{"name", "hold"},
            {"arguments", {{"tag", tag}, {"release", path_}}}};
  }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(ServingTest, AnswersProtocolFaultsExactly) {
  const std::pair<std::string, std::string> kCases[] = {
      {"",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"  \t",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"{\"jsonrpc\":",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {std::string(100000, '[') + std::string(100000, ']'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"[1,2]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"jsonrpc":1.0,"id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"jsonrpc":"2.0","params":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse notification"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":7}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"unparsable initialize request: cannot decode number into field \"protocolVersion\" of type string"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":"x"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"unparsable tools/call request: cannot decode string into params of type object"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":[]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"logging not supported"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"completion/complete"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"completions not supported"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tasks/cancel"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"tasks not supported"}})"},
      {R"({"jsonrpc":"2.0","id":"9","method":"sampling/x"})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32601,"message":"Method sampling/x not found"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"cursor":"%%%"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"illegal base64 data at input byte 0"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"memory_delete"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"tool 'memory_delete' not found: tool not found"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"ping\"}\r",
       R"({"jsonrpc":"2.0","id":12,"result":{}})"},
      // A NUL byte is part of the line, not its end.
      {std::string(R"({"jsonrpc":"2.0","id":13,"method":"ping"})") + '\0' +
           R"({"jsonrpc":"2.0","id":14,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  auto p =
      McpProcess::Start(mcpBinary(), {.args = {"-insecure", "-scopes", "git"}});
  for (const auto& [line, want] : kCases) p->send(line);
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  // Answers may come in any order.
  std::vector<std::string> got = p->stdoutLines();
  std::vector<std::string> want;
  for (const auto& c : kCases) want.push_back(c.second);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(p->stderrText(), "MCP scopes: git\n");
}

TEST(ServingTest, NegotiatesTheProtocolVersion) {
  const std::pair<json, std::string> kCases[] = {
      {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2024-01-01"}}, "2025-11-25"},
      {{{"protocolVersion", ""}}, "2025-03-26"},
      {json::object(), "2025-03-26"},
      {nullptr, "2025-03-26"},
  };
  // The instructions, as tests/golden/instructions.txt holds them.
  std::ifstream golden(std::string(HALVORO_SOURCE_DIR) +
                       "/tests/golden/instructions.txt");
  std::string instructions((std::istreambuf_iterator<char>(golden)),
                           std::istreambuf_iterator<char>());
  if (instructions.ends_with('\n')) instructions.pop_back();
  auto p = McpProcess::Start(mcpBinary(), {.args = {"-insecure"}});
  int id = 0;
  for (const auto& [params, want] : kCases) {
    p->send(request(++id, "initialize", params));
    std::optional<json> got = p->answer(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(
        got->dump(),
        R"({"id":)" + std::to_string(id) +
            R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"instructions":)" +
            json(instructions).dump() + R"(,"protocolVersion":")" + want +
            R"(","serverInfo":{"name":"halvoro","version":"5.2.0"}}})");
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

TEST(ServingTest, ListsAndCallsTools) {
  auto p = startToolServer();
  p->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  p->send(R"({"jsonrpc":"2.0","id":99,"result":{}})");  // a client's response:
                                                        // ignored
  std::optional<json> list = p->call(1, "tools/list");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const json& t : (*list)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "hold", "throw"}));
  // The cursor is the Base64 of the last name seen.
  list = p->call(2, "tools/list", {{"cursor", "ZmFpbA=="}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)["result"]["tools"].size(), 2u);
  EXPECT_EQ((*list)["result"]["tools"][0]["name"], "hold");

  p->send(request("e", "tools/call",
                  {{"name", "echo"}, {"arguments", {{"text", "a<b\u2028"}}}}));
  p->send(request(3, "tools/call", {{"name", "fail"}}));
  p->send(request(4, "tools/call", {{"name", "throw"}}));
  p->send(request(5, "tools/call",
                  {{"name", "echo"}, {"arguments", {{"text", 5}}}}));
  p->send(request(6, "tools/call", {{"name", "hold"}}));
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  std::map<std::string, std::string> by_id;
  for (const std::string& line : p->stdoutLines()) {
    by_id[json::parse(line)["id"].dump()] = line;
  }
  EXPECT_EQ(
      by_id["\"e\""],
      R"({"jsonrpc":"2.0","id":"e","result":{"content":[{"type":"text","text":"a\u003cb\u2028"}]}})");
  EXPECT_EQ(
      by_id["3"],
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"rpc error: code = NotFound desc = no \u003csuch\u003e task"}],"isError":true}})");
  EXPECT_EQ(
      by_id["4"],
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"bug"}})");
  EXPECT_EQ(
      by_id["5"],
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":""}]}})");
  EXPECT_EQ(
      by_id["6"],
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"no release file"}})");
  EXPECT_EQ(by_id.size(), 7u);  // two tools/list answers and five calls
}

std::string cancelled(const json& id) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "timed out"}}}}
      .dump();
}

// The ids of every answer written so far, in order.
std::vector<json> answeredIds(McpProcess& p) {
  std::vector<json> ids;
  for (const std::string& line : p.stdoutLines())
    ids.push_back(json::parse(line)["id"]);
  return ids;
}

TEST(ServingTest, RunsFiveCallsAtOnceAndAnswersLocalToolsMeanwhile) {
  ReleaseFile gate;
  auto p = startToolServer();
  for (int i = 1; i <= 6; ++i)
    p->send(request(i, "tools/call", gate.holdArgs(std::to_string(i))));
  ASSERT_TRUE(p->waitForStderr("started", 5));
  std::optional<json> pong = p->call("ping", "ping");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["result"], json::object());
  std::optional<json> echo =
      p->call("echo", "tools/call",
              {{"name", "echo"}, {"arguments", {{"text", "now"}}}});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ((*echo)["result"]["content"][0]["text"], "now");
  // The sixth call waits for a free place: it would have started on the
  // reader before the ping was answered.
  const std::string err = p->stderrText();
  EXPECT_EQ(err.find("started 6"), std::string::npos) << err;
  EXPECT_EQ(p->stdoutLines().size(), 2u);
  gate.release();
  for (int i = 1; i <= 6; ++i) {
    std::optional<json> done = p->answer(i);
    ASSERT_TRUE(done.has_value()) << i;
    EXPECT_EQ((*done)["result"]["content"][0]["text"],
              "done " + std::to_string(i));
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

TEST(ServingTest, CancellingACallInProgressFreesItsPlace) {
  ReleaseFile gate;
  auto p = startToolServer();
  for (int i = 1; i <= 6; ++i)
    p->send(request(i, "tools/call", gate.holdArgs(std::to_string(i))));
  ASSERT_TRUE(p->waitForStderr("started", 5));
  p->send(cancelled(2));
  // Its work is stopped and the sixth call takes its place at once.
  EXPECT_TRUE(p->waitForStderr("cancelled 2"));
  EXPECT_TRUE(p->waitForStderr("started 6"));
  // A notification naming no call, or naming it again, changes nothing.
  p->send(cancelled(99));
  p->send(cancelled(2));
  gate.release();
  for (int i : {1, 3, 4, 5, 6}) EXPECT_TRUE(p->answer(i).has_value()) << i;
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  std::vector<json> ids = answeredIds(*p);
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), json(2)), 0);
}

TEST(ServingTest, CancellingAWaitingCallRemovesIt) {
  ReleaseFile gate;
  auto p = startToolServer();
  for (int i = 1; i <= 7; ++i)
    p->send(request(i, "tools/call", gate.holdArgs(std::to_string(i))));
  ASSERT_TRUE(p->waitForStderr("started", 5));
  p->send(cancelled("x"));  // ids of another type name other calls
  p->send(cancelled(7));
  ASSERT_TRUE(
      p->call("ping", "ping").has_value());  // the notification was read
  gate.release();
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  std::vector<json> ids = answeredIds(*p);
  EXPECT_EQ(ids.size(), 7u);  // six calls and the ping
  EXPECT_EQ(std::count(ids.begin(), ids.end(), json(7)), 0);
  EXPECT_EQ(p->stderrText().find("started 7"), std::string::npos)
      << p->stderrText();
}

TEST(ServingTest, SignalCancelsCallsThatDoNotFinishInTime) {
  ReleaseFile gate;  // never released
  auto p = startToolServer();
  for (int i = 1; i <= 7; ++i)
    p->send(request(i, "tools/call", gate.holdArgs(std::to_string(i))));
  ASSERT_TRUE(p->waitForStderr("started", 5));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 1);  // after the grace period, not after the calls' 30 s
  EXPECT_TRUE(p->stdoutLines().empty());
  // (The test tools may still note their cancellation after that line.)
  const std::string err = p->stderrText();
  EXPECT_NE(err.find("MCP server error: context canceled\n"), std::string::npos)
      << err;
  // The two calls still waiting never started.
  EXPECT_EQ(err.find("started 6"), std::string::npos) << err;
}

TEST(ServingTest, EndOfInputAnswersEveryQueuedCall) {
  ReleaseFile gate;
  auto p = startToolServer();
  for (int i = 1; i <= 8; ++i)
    p->send(request(i, "tools/call", gate.holdArgs(std::to_string(i))));
  ASSERT_TRUE(p->waitForStderr("started", 5));
  p->closeInput();  // three calls are still queued
  gate.release();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutLines().size(), 8u);
  for (int i = 1; i <= 8; ++i)
    EXPECT_TRUE(p->answer(i, milliseconds(0)).has_value()) << i;
}

TEST(ServingTest, FullQueueRunsTheCallOnTheReader) {
  ReleaseFile gate;
  auto p = startToolServer();
  // Five running and a hundred waiting fill the line exactly ...
  for (int i = 1; i <= 105; ++i)
    p->send(request(i, "tools/call", gate.holdArgs(std::to_string(i))));
  ASSERT_TRUE(
      p->call("ping", "ping").has_value());  // every call before it was read
  EXPECT_EQ(p->stderrText().find("queue full"), std::string::npos)
      << p->stderrText();
  // ... and the next one runs on the reader.
  p->send(request(106, "tools/call", gate.holdArgs("106")));
  ASSERT_TRUE(
      p->waitForStderr("Tool call queue full, processing synchronously"));
  const std::regex log_line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Tool call queue full, processing synchronously\n)");
  EXPECT_TRUE(std::regex_search(p->stderrText(), log_line)) << p->stderrText();
  ASSERT_TRUE(p->waitForStderr("started 106"));
  // Until its own call is answered the reader reads nothing more: the
  // ping sent meanwhile is answered after that call.
  p->send(request("late", "ping"));
  gate.release();
  ASSERT_TRUE(p->answer("late").has_value());
  const std::vector<std::string> lines = p->stdoutLines();
  auto at = [&lines](const std::string& id) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (json::parse(lines[i])["id"] == json::parse(id)) return i;
    }
    return lines.size();
  };
  EXPECT_LT(at("106"), at("\"late\""));
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutLines().size(), 108u);  // the calls and the two pings
}

TEST(ServingTest, FinalLineWithoutLineFeedIsAnswered) {
  auto p = startToolServer();
  p->sendRaw(request(1, "ping") + "\n" +
             request(2, "tools/call",
                     {{"name", "echo"}, {"arguments", {{"text", "last"}}}}));
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  ASSERT_TRUE(p->answer(2, milliseconds(0)).has_value());
  EXPECT_EQ((*p->answer(2))["result"]["content"][0]["text"], "last");
}

// After a signal the calls in progress still finish and are answered. The
// program ends with status 0 and says nothing when that lost no call, and
// with status 1 and the error line when calls still waiting were dropped
// (or, when they started before the signal was seen, never finished).
TEST(ServingTest, SignalEndsServingAfterRunningCalls) {
  struct Case {
    int sig;
    int calls;  // five run at once; the rest wait
    int status;
    const char* err;
  };
  const Case kCases[] = {
      {SIGINT, 5, 0, ""},
      {SIGTERM, 5, 0, ""},
      {SIGTERM, 7, 1, "MCP server error: context canceled\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sig) + " with " + std::to_string(c.calls));
    ReleaseFile gate, never;
    auto p = startToolServer();
    for (int i = 1; i <= c.calls; ++i) {
      const ReleaseFile& held = i <= 5 ? gate : never;
      p->send(request(i, "tools/call", held.holdArgs(std::to_string(i))));
    }
    ASSERT_TRUE(p->waitForStderr("started", 5));
    ASSERT_TRUE(
        p->call("ping", "ping").has_value());  // every call before it was read
    p->signal(c.sig);
    gate.release();  // the five running calls finish
    EXPECT_EQ(p->wait(), c.status);
    EXPECT_EQ(answeredIds(*p).size(), 6u);  // the five run and the ping
    // Only the test tool's own lines may come before.
    std::string err = p->stderrText();
    const std::regex tool_lines(R"((started|cancelled) [^\n]*\n)");
    EXPECT_EQ(std::regex_replace(err, tool_lines, ""), c.err) << err;
  }
}

TEST(ServingTest, SignalWhileWaitingForInputEndsQuietly) {
  auto p = McpProcess::Start(mcpBinary(), {.args = {"-insecure"}});
  ASSERT_TRUE(p->call(1, "ping").has_value());
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stderrText(), "");
}

TEST(ServingTest, HostGoneEndsWithStatusOne) {
  // Nobody reads the answers: the first write fails, on the reader and on
  // a worker alike, and the program ends instead of hanging.
  for (const std::string method : {"ping", "tools/call"}) {
    SCOPED_TRACE(method);
    auto p =
        McpProcess::Start(HALVORO_TEST_TOOL_SERVER, {.broken_stdout = true});
    p->send(request(1, method, {{"name", "echo"}}));
    EXPECT_EQ(p->wait(), 1);
    EXPECT_TRUE(
        p->waitForStderr("failed to write response: write /dev/stdout: Broken "
                         "pipe"))  // strerror wording
        << p->stderrText();
  }
}

TEST(ServingTest, HostGoneDropsWaitingCalls) {
  // Calls that have not started when the host goes never start: their
  // effects could not be reported to anyone.
  ReleaseFile gate;  // never released
  auto p = McpProcess::Start(HALVORO_TEST_TOOL_SERVER, {.broken_stdout = true});
  std::string lines;
  for (int i = 1; i <= 7; ++i)
    lines += request(i, "tools/call", gate.holdArgs(std::to_string(i))) + "\n";
  p->sendRaw(lines + request(8, "ping") + "\n");
  EXPECT_EQ(p->wait(), 1);
  const std::string err = p->stderrText();
  EXPECT_NE(err.find("failed to write response"), std::string::npos) << err;
  EXPECT_EQ(err.find("started 6"), std::string::npos) << err;
}

}  // namespace
}  // namespace halvoro::test
