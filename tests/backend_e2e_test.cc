// The program against a recording backend: transport choice, call metadata,
// start-up failures of the TLS settings, concurrent backend calls.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using nlohmann::json;

constexpr char kStatus[] = "AdminService/GetSystemStatus";

class BackendE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
  }

  std::unique_ptr<McpProcess> start(
      std::vector<std::string> args,
      std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"-addr", backend_->address()});
    return McpProcess::Start(mcpBinary(),
                             {.args = std::move(args), .env = std::move(env)});
  }

  // Calls `tool` and gives its result text, "ERROR: " in front when isError.
  static std::string callTool(McpProcess& p, int id, const std::string& tool,
                              const json& arguments = json::object()) {
    return toolText(
        p.call(id, "tools/call", {{"name", tool}, {"arguments", arguments}}));
  }

  std::unique_ptr<devbackend::Backend> backend_;
};

TEST_F(BackendE2ETest, PlaintextOnlyWhenAskedFor) {
  struct Case {
    std::string insecure_env;
    std::vector<std::string> args;
    bool plaintext;
  };
  const Case kCases[] = {
      {"1", {}, true},
      {"true", {}, true},
      {"", {"-insecure"}, true},
      {"TRUE", {}, false},
      {"yes", {}, false},
      {"", {}, false},
      {"1", {"-insecure=false"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.insecure_env + " " + testing::PrintToString(c.args));
    std::vector<std::string> args = {
        "-token="};  // whatever token file this machine has
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = start(args, {{"HALVORO_INSECURE", c.insecure_env}});
    const std::string got = callTool(*p, 1, "status");
    if (c.plaintext) {
      EXPECT_EQ(got, "{}");
    } else {
      EXPECT_TRUE(
          got.starts_with("ERROR: rpc error: code = Unavailable desc = "))
          << got;
    }
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->stderrText(), "");  // the library's own log lines stay off
  }
}

TEST_F(BackendE2ETest, SendsTheCallMetadata) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::optional<std::string> authorization;
    std::string scopes;
    std::string agent;
  };
  const Case kCases[] = {
      // -token= keeps a token file on this machine out of the way.
      {{}, {"-token="}, std::nullopt, "all", ""},
      {{{"HALVORO_TOKEN", "env-tok"}, {"HALVORO_AGENT_ID", "agent-7"}},
       {},
       "Bearer env-tok",
       "all",
       "agent-7"},
      {{{"HALVORO_TOKEN", "env-tok"}},
       {"-token", "flag-tok"},
       "Bearer flag-tok",
       "all",
       ""},
      {{{"HALVORO_MCP_SCOPES", "read, admin"}},
       {"-token="},
       std::nullopt,
       "read, admin",
       ""},
      {{},
       {"-token=", "-scopes", "all,git", "-agent-id", "a b"},
       std::nullopt,
       "all,git",
       "a b"},
      // Tools chosen one by one leave the scopes the server is told alone.
      {{{"HALVORO_MCP_EXCLUDE_TOOLS", "board"}},
       {"-token=", "-tools", "status", "-read-only"},
       std::nullopt,
       "all",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.env) +
                 testing::PrintToString(c.args));
    backend_->Reset();
    std::vector<std::string> args = {"-insecure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = start(args, c.env);
    EXPECT_EQ(callTool(*p, 1, "status"), "{}");
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    const std::vector<devbackend::Call> calls = backend_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const devbackend::Call& call = calls[0];
    EXPECT_EQ(call.method, "/halvoro.v1.AdminService/GetSystemStatus");
    EXPECT_EQ(call.Header("authorization"), c.authorization);
    EXPECT_EQ(call.Header("x-halvoro-source"), "mcp");
    EXPECT_EQ(call.Header("x-halvoro-mcp-scopes"), c.scopes);
    EXPECT_EQ(call.Header("x-halvoro-agent-id"), c.agent);
  }
}

TEST_F(BackendE2ETest, TlsSettingsAreReadOnlyForTls) {
  const std::string missing = testing::TempDir() + "/no-such-ca.pem";
  // Plaintext never reads the CA file.
  auto p = start({"-insecure"}, {{"HALVORO_CA_FILE", missing}});
  EXPECT_EQ(callTool(*p, 1, "status"), "{}");
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);

  p = start({}, {{"HALVORO_CA_FILE", missing}});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->stderrText(), "tls config: read HALVORO_CA_FILE \"" + missing +
                                 "\": open " + missing +
                                 ": no such file or directory\n");
  EXPECT_TRUE(p->stdoutLines().empty());
}

TEST_F(BackendE2ETest, FiveBackendCallsAtOnce) {
  devbackend::Reply held;
  held.hold = true;
  backend_->QueueReplies(kStatus, std::vector<devbackend::Reply>(5, held));
  auto p = start({"-insecure"});
  for (int i = 1; i <= 7; ++i) {
    p->send(request(i, "tools/call",
                    {{"name", "status"}, {"arguments", json::object()}}));
  }
  ASSERT_TRUE(backend_->WaitForCalls(5));
  ASSERT_TRUE(p->call("ping", "ping").has_value());  // the reader stays free
  EXPECT_EQ(backend_->Calls().size(), 5u);  // the other two wait for a worker
  backend_->ReleaseHeld();
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutLines().size(), 8u);
  EXPECT_EQ(backend_->MaxInFlight(), 5);
}

TEST_F(BackendE2ETest, CallsThatNeverAnswerBlockNothing) {
  devbackend::Reply held;
  held.hold =
      true;  // never released: a backend that accepts calls and stays silent
  backend_->SetReply(kStatus, held);
  auto p = start({"-insecure"});
  for (int i = 1; i <= 6; ++i) {
    p->send(request(i, "tools/call",
                    {{"name", "status"}, {"arguments", json::object()}}));
  }
  ASSERT_TRUE(backend_->WaitForCalls(5));
  // A local tool is answered at once.
  EXPECT_EQ(callTool(*p, 7, "error_classify", {{"error", "connection refused"}})
                .substr(0, 1),
            "{");
  // The host gives up on call 1: its place goes to call 6.
  p->send(json{{"jsonrpc", "2.0"},
               {"method", "notifications/cancelled"},
               {"params", {{"requestId", 1}}}}
              .dump());
  EXPECT_TRUE(backend_->WaitForCalls(6));
  // A signal ends the program after the grace period.
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 1);
  EXPECT_TRUE(p->stderrText().ends_with("MCP server error: context canceled\n"))
      << p->stderrText();
  EXPECT_EQ(p->stdoutLines().size(), 1u);  // only the local tool's answer
}

// gRPC sizes its thread pools by the processor count it reads once; under
// a mask of one CPU it must not start a thread for each of the machine's.
TEST_F(BackendE2ETest, GrpcThreadsFollowTheCpuMask) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the ThreadSanitizer build keeps glibc's sysconf()";
#endif
  cpu_set_t mine, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (sysconf(_SC_NPROCESSORS_CONF) < 8)
    GTEST_SKIP() << "too few processors to tell a capped pool";
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The child inherits the mask of the thread that starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto p = start({"-insecure"});
  ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(callTool(*p, 1, "status"), "{}");
  int pool = 0;
  const std::string tasks = "/proc/" + std::to_string(p->pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with("event_engine")) ++pool;
  }
  // Its reserve is never less than 2; more start, one a second, only
  // while work waits for them.
  EXPECT_GE(pool, 1);
  EXPECT_LE(pool, 4);
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace halvoro::test
