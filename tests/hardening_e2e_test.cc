// Hostile input and settings, end to end on the real binary: deep nesting in
// a tool argument, long backend error texts, a closed standard error, and a
// token that cannot travel as a header.
#include <string>
#include <vector>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using nlohmann::json;

class HardeningTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
  }

  std::unique_ptr<McpProcess> start(
      std::vector<std::string> args = {},
      std::map<std::string, std::string> env = {}) {
    // -token= keeps a token file on this machine out of the way.
    if (!env.contains("HALVORO_TOKEN")) args.insert(args.begin(), "-token=");
    args.insert(args.begin(), {"-insecure", "-addr", backend_->address()});
    return McpProcess::Start(mcpBinary(),
                             {.args = std::move(args), .env = std::move(env)});
  }

  std::unique_ptr<devbackend::Backend> backend_;
};

TEST_F(HardeningTest, DeepArgumentsAreAnsweredAndDeeperLinesRefused) {
  // As deep as a message may be (100,000 levels, three of them the
  // envelope, params and arguments): checked and answered without
  // recursion, in a member the schema does not name and in one it does.
  constexpr size_t kDepth = 100'000 - 3;
  auto p = start();
  auto line = [](size_t depth, std::string_view member = "extra") {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"checkpoint_save",)"
           R"("arguments":{"task_id":"t",")" +
           std::string(member) + "\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}";
  };
  p->send(line(kDepth));
  EXPECT_EQ(toolText(p->answer(1, std::chrono::seconds(60))),  // slow: ASan
            "checkpoint saved for t at step <nil>");
  p->send(line(kDepth, "step"));
  ASSERT_TRUE(p->waitForLines(2, std::chrono::seconds(60)));
  EXPECT_EQ(
      p->stdoutLines()[1],
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"invalid arguments: step must be a number"}],"isError":true}})");
  // One more, or a million: a parse error, and the next line is served.
  p->send(line(kDepth + 1));
  p->send(line(1'000'000));
  EXPECT_TRUE(p->waitForLines(4, std::chrono::seconds(60)));
  const std::vector<std::string> lines = p->stdoutLines();
  ASSERT_GE(lines.size(), 4u);
  for (size_t i : {2, 3}) {
    EXPECT_EQ(
        lines[i],
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  EXPECT_TRUE(p->call(2, "ping").has_value());
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(HardeningTest, LongErrorTextReachesTheAgentAndSparesOtherCalls) {
  const std::string echoed = "no such repo: " + std::string(100 * 1024, 'r');
  devbackend::Reply error =
      devbackend::Error(grpc::StatusCode::NOT_FOUND, echoed);
  error.hold = true;
  backend_->QueueReplies("AdminService/GetSystemStatus", {error});
  devbackend::Reply held;
  held.hold = true;
  backend_->QueueReplies("VaultService/GetSealStatus",
                         std::vector<devbackend::Reply>(4, held));
  auto p = start();
  p->send(request(1, "tools/call", {{"name", "status"}}));
  for (int id = 2; id <= 5; ++id)
    p->send(request(id, "tools/call", {{"name", "vault_status"}}));
  ASSERT_TRUE(backend_->WaitForCalls(5));  // all five on the connection at once
  backend_->ReleaseHeld();
  // Cut at 64 KiB, saying how much was cut.
  EXPECT_EQ(toolText(p->answer(1)),
            "ERROR: rpc error: code = NotFound desc = " +
                echoed.substr(0, 64 * 1024) + " [... 36878 more bytes cut]");
  for (int id = 2; id <= 5; ++id)
    EXPECT_EQ(toolText(p->answer(id)), "{}") << id;
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(HardeningTest, ClosedStandardErrorIsNoReasonToDie) {
  const std::pair<std::vector<std::string>, int> kCases[] = {
      {{"-scopes", "read"}, 0},  // the scopes line, then serving
      {{"-nope"}, 2},
      {{"-h"}, 0},
  };
  for (const auto& [args, status] : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto p =
        McpProcess::Start(mcpBinary(), {.args = args, .broken_stderr = true});
    if (status == 0 && args[0] != "-h") {
      EXPECT_TRUE(p->call(1, "ping").has_value());
      p->closeInput();
    }
    EXPECT_EQ(p->wait(), status);  // not 141, death by SIGPIPE
  }
}

TEST_F(HardeningTest, TokenWithBlankEndsIsNeverSent) {
  const std::string kError =
      "ERROR: rpc error: code = Internal desc = header key \"authorization\" "
      "contains value "
      "with leading or trailing white space";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case kCases[] = {
      {{"-token", "tok "}, {}},
      {{"-token", " tok"}, {}},
      {{}, {{"HALVORO_TOKEN", "tok "}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args) +
                 testing::PrintToString(c.env));
    backend_->Reset();
    auto p = start(c.args, c.env);
    EXPECT_EQ(toolText(p->call(1, "tools/call", {{"name", "status"}})), kError);
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_TRUE(backend_->Calls().empty());
  }
}

// A status code outside gRPC's list, such as a proxy may send, is named by
// its number.
TEST_F(HardeningTest, UnknownStatusCodesAreNamedByNumber) {
  backend_->SetReply(
      "AdminService/GetSystemStatus",
      devbackend::Error(static_cast<grpc::StatusCode>(999), "odd"));
  auto p = start({}, {});
  EXPECT_EQ(toolText(p->call(1, "tools/call", {{"name", "status"}})),
            "ERROR: rpc error: code = Code(999) desc = odd")
      << p->stderrText();
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace halvoro::test
