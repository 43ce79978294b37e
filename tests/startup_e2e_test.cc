// Start-up end to end: help, flag errors, defaults from the environment,
// the scopes line.
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

std::string usage(const std::string& addr = "localhost:9000",
                  const std::string& agent = "", bool insecure = false,
                  const std::string& scopes = "all",
                  const std::string& timeout = "2m0s") {
  std::string u = "Usage of " + mcpBinary() + ":\n" +
                  "  -addr string\n    \tHalvoro gRPC address (default \"" +
                  addr + "\")\n" +
                  "  -agent-id string\n    \tAgent ID for quota tracking" +
                  (agent.empty() ? "" : " (default \"" + agent + "\")") + "\n" +
                  "  -call-timeout duration\n    \tDeadline of each backend "
                  "call (0 for none) (default " +
                  timeout + ")\n" + "  -insecure\n    \tSkip TLS verification" +
                  (insecure ? " (default true)" : "") + "\n" +
                  "  -scopes string\n    \tComma-separated scopes: all, read, "
                  "write, admin, git, "
                  "tasks, pipelines, messages, docs (default \"" +
                  scopes + "\")\n" + "  -token string\n    \tAuth token\n";
  return u;
}

TEST(StartupTest, HelpShowsDefaultsButNeverTheToken) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case kCases[] = {
      {{}, usage()},
      {{{"HALVORO_TOKEN", "s3cret"}}, usage()},
      {{{"HALVORO_INSECURE", "1"}}, usage("localhost:9000", "", true)},
      {{{"HALVORO_INSECURE", "true"}}, usage("localhost:9000", "", true)},
      {{{"HALVORO_INSECURE", "TRUE"}}, usage()},
      {{{"HALVORO_INSECURE", "yes"}}, usage()},
      {{{"HALVORO_ADDR", "h:1"},
        {"HALVORO_AGENT_ID", "a\"1"},
        {"HALVORO_MCP_SCOPES", "git"}},
       usage("h:1", "a\\\"1", false, "git")},
      {{{"HALVORO_ADDR", ""}, {"HALVORO_MCP_SCOPES", ""}},
       usage()},  // empty counts as unset
      {{{"HALVORO_CALL_TIMEOUT", "90s"}},
       usage("localhost:9000", "", false, "all", "1m30s")},
      {{{"HALVORO_CALL_TIMEOUT", "0"}},
       usage().replace(usage().find(" (default 2m0s)"), 15, "")},
  };
  for (const Case& c : kCases) {
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(testing::PrintToString(c.env) + flag);
      auto p = McpProcess::Start(mcpBinary(),
                                 {.args = {"-token", "x", flag}, .env = c.env});
      EXPECT_EQ(p->wait(), 0);
      EXPECT_EQ(p->stderrText(), c.want);
      EXPECT_TRUE(p->stdoutLines().empty());
    }
  }
}

TEST(StartupTest, FlagErrorsPrintMessageAndUsage) {
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-insecure=yes"},
       "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-call-timeout", "soon"},
       "invalid value \"soon\" for flag -call-timeout: parse error"},
      {{"-call-timeout=-1s"},
       "invalid value \"-1s\" for flag -call-timeout: parse error"},
  };
  for (const auto& [args, message] : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto p = McpProcess::Start(
        mcpBinary(), {.args = args, .env = {{"HALVORO_TOKEN", "s3cret"}}});
    EXPECT_EQ(p->wait(), 2);
    EXPECT_EQ(p->stderrText(), message + "\n" + usage());
  }
}

TEST(StartupTest, ScopesLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case kCases[] = {
      {{}, {}, ""},
      {{"-scopes", "all"}, {}, ""},
      {{"-scopes", "git"}, {}, "MCP scopes: git\n"},
      {{"-scopes= all"}, {}, "MCP scopes:  all\n"},
      {{"-scopes="}, {}, "MCP scopes: \n"},
      {{}, {{"HALVORO_MCP_SCOPES", "git, tasks"}}, "MCP scopes: git, tasks\n"},
      {{"extra", "-scopes", "git"}, {}, ""},  // parsing stops at the stray word
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // -token= keeps a refused token file on this machine from speaking up.
    std::vector<std::string> args = {"-insecure", "-token="};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = McpProcess::Start(mcpBinary(), {.args = args, .env = c.env});
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->stderrText(), c.want);
  }
}

// A process that cannot be created (here: too few file descriptors are left
// for its pipes) fails the test that asked for it, not the whole program.
TEST(StartupTest, AFailedStartFailsOnlyItsTest) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  // Room for the first of its pipes only. The failure is reported with those
  // two descriptors given back: the sanitizers' runtime needs a pipe of its
  // own to check memory.
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_NONFATAL_FAILURE(
      {
        auto p = McpProcess::Start(mcpBinary(), {});
        p->send("{}");
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 127);
        EXPECT_EQ(p->answer(1), std::nullopt);
      },
      "cannot start");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace halvoro::test
