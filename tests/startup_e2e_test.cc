// Start-up end to end: help, flag errors, defaults from the environment,
// the scopes line.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/mcp/version.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

// The defaults -h shows, as the environment sets them.
struct Defaults {
  std::string addr = "localhost:9000";
  std::string agent = "";
  bool insecure = false;
  std::string scopes = "all";
  // Kept as the text -h prints, not as a length of time: HALVORO_CALL_TIMEOUT=90s is expected back
  // as 1m30s. An empty string here stands for a timeout of zero, for which no default is shown.
  std::string timeout = "2m0s";
  std::string tools = "";
  std::string exclude = "";
  bool read_only = false;
  std::string drain = "10s";
};

// Builds the suffix for a string flag; an empty value gives no suffix, not a pair of empty quotes.
// The value is not escaped here, so a case whose value holds a quote passes it already escaped:
// the agent ID a"1 is given as a\"1.
std::string quotedDefault(const std::string& value) {
  return value.empty() ? "" : " (default \"" + value + "\")";
}

// The listing -h prints, one flag at a time, sorted by name.
std::string usage(const Defaults& d = {}) {
  // The child is started by this same path, and the first line it prints must repeat it. The whole
  // text is compared byte for byte, so a change to a flag's help, its type word or its place in
  // the order has to be made here too.
  std::string u = "Usage of " + mcpBinary() + ":\n";
  u += "  -addr string\n    \tHalvoro gRPC address" + quotedDefault(d.addr) +
       "\n";
  u += "  -agent-id string\n    \tAgent ID for quota tracking" +
       quotedDefault(d.agent) + "\n";
  u += "  -auth-default-scopes string\n    \tComma-separated scopes, as "
       "-scopes names them, that a 401 tells clients to ask for first (with "
       "-auth-scope-prefix) (default \"read\")\n";
  u += "  -auth-keys-max-age duration\n    \tLongest time an authorization "
       "server's signing keys are used before they are fetched again (their "
       "Cache-Control max-age may make it shorter) (default 1h0m0s)\n";
  u += "  -auth-scope-prefix string\n    \tWhat a token's scope names a tool "
       "scope with (halvoro: gives halvoro:tasks)\n";
  u += "  -auth-servers string\n    \tComma-separated authorization servers "
       "that issue the endpoint's tokens\n";
  u += "  -backend-audience string\n    \tThe Halvoro server's resource "
       "identifier, that its tokens name (with -http-auth jwt or "
       "introspect)\n";
  // A duration is shown without quotes, so quotedDefault does not fit here. An empty text drops
  // the whole suffix, which is what a timeout of 0 must print.
  u += "  -call-timeout duration\n    \tDeadline of each backend call (0 for "
       "none)" +
       (d.timeout.empty() ? "" : " (default " + d.timeout + ")") + "\n";
  u += "  -exclude-tools string\n    \tComma-separated tool names to leave "
       "out" +
       quotedDefault(d.exclude) + "\n";
  u += "  -http string\n    \tServe MCP over HTTP at host:port instead of "
       "stdio (port 0: a free port)\n";
  u += "  -http-allowed-hosts string\n    \tComma-separated Host names "
       "accepted besides loopback ones\n";
  u += "  -http-allowed-origins string\n    \tComma-separated origins "
       "accepted besides loopback ones\n";
  u += "  -http-auth string\n    \tWhat HTTP callers' tokens are checked "
       "for: forward (their form; the backend judges them), jwt or "
       "introspect (default \"forward\")\n";
  u += "  -http-backend-token string\n    \tWith -http-auth jwt or "
       "introspect, what the backend calls carry: exchange (a token issued "
       "for the backend in exchange for the caller's) or forward (the "
       "caller's, when its aud names the backend too) (default "
       "\"exchange\")\n";
  u += "  -http-body-timeout duration\n    \tLongest time to read a request's "
       "body or write an answer (default 30s)\n";
  u += "  -http-caller-burst uint\n    \tTool calls an HTTP caller may make at "
       "once beyond its rate (0: as many as the rate)\n";
  u += "  -http-caller-rate uint\n    \tTool calls a second each HTTP caller "
       "may make (0: no limit)\n";
  // Unlike the call timeout, there is no branch for an empty text: a case that sets drain must
  // give it a printable duration, or the line would end in "(default )".
  u += "  -http-drain duration\n    \tHow long requests in flight may finish "
       "after SIGTERM (default " +
       d.drain + ")\n";
  u += "  -http-header-timeout duration\n    \tLongest time to read a "
       "request's header (default 10s)\n";
  u += "  -http-idle-timeout duration\n    \tLongest idle time of a "
       "kept-alive connection (default 1m0s)\n";
  // 5242880 is 5 * 1024 * 1024. The flag takes plain digits, as the "5M" case among the flag
  // errors shows.
  u += "  -http-max-body uint\n    \tLargest HTTP request body in bytes "
       "(default 5242880)\n";
  u += "  -http-max-body-memory uint\n    \tMost bytes held at once across "
       "all HTTP connections for request bodies, answers and grown buffers "
       "(default 67108864)\n";
  u += "  -http-max-calls uint\n    \tMost backend calls in progress across "
       "HTTP callers (default 64)\n";
  u += "  -http-max-connections uint\n    \tMost HTTP connections open at once "
       "(default 4096)\n";
  u += "  -http-max-waiting uint\n    \tMost HTTP tool calls waiting for a "
       "place (default 1024)\n";
  u += "  -http-public-url string\n    \tThe URL clients use for the HTTP "
       "endpoint (https://host/mcp)\n";
  u += "  -http-threads uint\n    \tThreads serving HTTP connections (0: one "
       "for each processor this process may use)\n";
  // The first operand is made a std::string because two character pointers cannot be added. A
  // boolean flag has no type word after its name, and its default is shown when it is true but
  // left out when it is false.
  u += std::string("  -insecure\n    \tSkip TLS verification") +
       (d.insecure ? " (default true)" : "") + "\n";
  u += std::string("  -read-only\n    \tOffer only read-only tools") +
       (d.read_only ? " (default true)" : "") + "\n";
  u += "  -scopes string\n    \tComma-separated scopes: all, read, write, "
       "admin, git, tasks, pipelines, messages, docs" +
       quotedDefault(d.scopes) + "\n";
  u += "  -structured-output string\n    \tTyped tool results (outputSchema, "
       "structuredContent) for 2026-07-28 clients: auto or off (default "
       "\"auto\")\n";
  // No default is appended although cases set HALVORO_TOKEN or pass -token: the line has to stay
  // the same for them, which is how a leaked token would be noticed.
  u += "  -token string\n    \tAuth token\n";
  u += "  -tools string\n    \tComma-separated tool names to offer (added to "
       "-scopes when it is set)" +
       quotedDefault(d.tools) + "\n";
  u += "  -version\n    \tPrint the version and exit\n";
  // Never a value, the secret's least of all.
  u += "Environment variables without a flag:\n";
  u += "  HALVORO_AUTH_CLIENT_ID\n    \tThe HTTP endpoint's own client id at "
       "the authorization servers, for -http-auth introspect and token "
       "exchange\n";
  u += "  HALVORO_AUTH_CLIENT_SECRET\n    \tThe secret of that client id\n";
  u += "  HALVORO_CA_FILE\n    \tPEM file whose certificates are the only "
       "trusted roots (otherwise the system's), for the backend, the "
       "authorization servers and the trace receiver\n";
  u += "  HALVORO_GUARDRAILS\n    \tPolicy file that guardrail_check "
       "consults\n";
  u += "  HALVORO_PROJECT\n    \tProject within which short task references "
       "are resolved (read at each use)\n";
  u += "  HALVORO_TLS_VERIFY\n    \tfalse (or 0, f, F, FALSE, False) turns "
       "certificate verification off, unless a CA file is set\n";
  u += "  HALVORO_TOKEN_FILE\n    \tThe token file's path (default "
       "\"/tmp/halvoro-token\")\n";
  return u;
}

// Runs the program under each environment and compares the complete help text with what usage()
// builds, so a token or secret printed anywhere in it fails the comparison.
TEST(StartupTest, HelpShowsDefaultsButNeverTheToken) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Fields not named in a usage({...}) call keep the values in Defaults, so a case lists just what
  // its environment changes. For the booleans, "1" and "true" switch the default on, while "TRUE"
  // and "yes" leave it off without stopping the help.
  const Case kCases[] = {
      {{}, usage()},
      {{{"HALVORO_TOKEN", "s3cret"}}, usage()},
      {{{"HALVORO_AUTH_CLIENT_SECRET", "s3cret"},
        {"HALVORO_TOKEN_FILE", "/run/t"}},
       usage()},
      {{{"HALVORO_INSECURE", "1"}}, usage({.insecure = true})},
      {{{"HALVORO_INSECURE", "true"}}, usage({.insecure = true})},
      {{{"HALVORO_INSECURE", "TRUE"}}, usage()},
      {{{"HALVORO_INSECURE", "yes"}}, usage()},
      {{{"HALVORO_ADDR", "h:1"},
        {"HALVORO_AGENT_ID", "a\"1"},
        {"HALVORO_MCP_SCOPES", "git"}},
       usage({.addr = "h:1", .agent = "a\\\"1", .scopes = "git"})},
      {{{"HALVORO_ADDR", ""}, {"HALVORO_MCP_SCOPES", ""}},
       usage()},  // empty counts as unset
      {{{"HALVORO_CALL_TIMEOUT", "90s"}}, usage({.timeout = "1m30s"})},
      {{{"HALVORO_CALL_TIMEOUT", "0"}}, usage({.timeout = ""})},
      {{{"HALVORO_HTTP_DRAIN", "25s"}}, usage({.drain = "25s"})},
      // The tool settings' defaults; a bad name does not stop -h.
      {{{"HALVORO_MCP_TOOLS", "task_get, nope"},
        {"HALVORO_MCP_EXCLUDE_TOOLS", "board"},
        {"HALVORO_READ_ONLY", "1"}},
       usage(
           {.tools = "task_get, nope", .exclude = "board", .read_only = true})},
      {{{"HALVORO_READ_ONLY", "yes"}, {"HALVORO_MCP_TOOLS", ""}}, usage()},
  };
  for (const Case& c : kCases) {
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(testing::PrintToString(c.env) + flag);
      // The token comes before the help flag so that it has been parsed by the time the help is
      // printed. After the flag it might not be reached, and the case would prove less.
      auto p = McpProcess::Start(mcpBinary(),
                                 {.args = {"-token", "x", flag}, .env = c.env});
      // Asking for help is a success with status 0, though the text goes to stderr; the same text
      // after a flag error comes with status 2.
      EXPECT_EQ(p->wait(), 0);
      EXPECT_EQ(p->stderrText(), c.want);
      EXPECT_TRUE(p->stdoutLines().empty());
    }
  }
}

// A command line that cannot be parsed must end with status 2 and print the message, a newline and
// then the full usage, in that order.
TEST(StartupTest, FlagErrorsPrintMessageAndUsage) {
  // The messages keep the flag as it was typed, dashes included, and booleans have a wording of
  // their own. A negative duration such as -1s is refused with the same "parse error" as text that
  // is no duration at all, and so is -1 for an unsigned flag.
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
      {{"-http-max-calls", "-1"},
       "invalid value \"-1\" for flag -http-max-calls: parse error"},
      {{"-http-max-body=5M"},
       "invalid value \"5M\" for flag -http-max-body: parse error"},
  };
  for (const auto& [args, message] : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // A token is set here as well, because this is another path that prints the usage: comparing
    // with the plain usage() shows that the token stays out of it.
    auto p = McpProcess::Start(
        mcpBinary(), {.args = args, .env = {{"HALVORO_TOKEN", "s3cret"}}});
    EXPECT_EQ(p->wait(), 2);
    EXPECT_EQ(p->stderrText(), message + "\n" + usage());
  }
}

// A name in -tools or -exclude-tools that no tool has stops start-up with one
// line, before anything is served and whatever else is wrong later on.
TEST(StartupTest, UnknownToolNames) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Names are compared with case, so Task_Get is unknown, but the suggestion still finds task_get.
  // Blanks after a comma are not part of a name. The scope names git and all are no tool names,
  // and nothing is suggested for them.
  const Case kCases[] = {
      {{"-tools", "task_gett"},
       {},
       "unknown tool \"task_gett\" in -tools (did you mean task_get?)"},
      {{"-tools", "board, Task_Get"},
       {},
       "unknown tool \"Task_Get\" in -tools (did you mean task_get?)"},
      {{"-exclude-tools", "memory-delete"},
       {},
       "unknown tool \"memory-delete\" in -exclude-tools (did you mean "
       "memory_delete?)"},
      {{"-tools", "git"}, {}, "unknown tool \"git\" in -tools"},
      {{"-tools", "all"}, {}, "unknown tool \"all\" in -tools"},
      {{"-tools", "board", "-exclude-tools", "frobnicate"},
       {},
       "unknown tool \"frobnicate\" in -exclude-tools"},
      // The first unknown name, -tools before -exclude-tools.
      {{"-tools", "x1,x2", "-exclude-tools", "x3"},
       {},
       "unknown tool \"x1\" in -tools"},
      // From the environment, the variable is named.
      {{},
       {{"HALVORO_MCP_TOOLS", "task_get, memory_del"}},
       "unknown tool \"memory_del\" in HALVORO_MCP_TOOLS (did you mean "
       "memory_delete?)"},
      {{"-read-only"},
       {{"HALVORO_MCP_EXCLUDE_TOOLS", "pr_craete"}},
       "unknown tool \"pr_craete\" in HALVORO_MCP_EXCLUDE_TOOLS (did you mean "
       "pr_create?)"},
      // A name that is not printable is shown quoted and escaped.
      {{"-tools", "task_get\x1b"},
       {},
       "unknown tool \"task_get\\x1b\" in -tools (did you mean task_get?)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.env) +
                 testing::PrintToString(c.args));
    // An unreadable CA file would stop start-up too, later.
    std::map<std::string, std::string> env = c.env;
    // Added to a copy, since the case is const. Were the CA file read before the tool names are
    // checked, its error would take the place of the expected line.
    env["HALVORO_CA_FILE"] = "/nonexistent/ca.pem";
    auto p = McpProcess::Start(mcpBinary(), {.args = c.args, .env = env});
    EXPECT_EQ(p->wait(), 2);
    // The table holds the message without its newline. Exact equality also shows that no usage
    // text follows, unlike after a flag that cannot be parsed.
    EXPECT_EQ(p->stderrText(), c.want + "\n");
    EXPECT_TRUE(p->stdoutLines().empty());
  }
}

TEST(StartupTest, Version) {
  // -version wins over settings that would stop start-up.
  const std::vector<std::string> kArgs[] = {
      {"-version"},
      {"--version=true", "-tools", "nope"},
      {"-scopes", "git", "-version", "extra"},
  };
  for (const std::vector<std::string>& args : kArgs) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto p = McpProcess::Start(
        mcpBinary(),
        {.args = args, .env = {{"HALVORO_CA_FILE", "/nonexistent/ca.pem"}}});
    EXPECT_EQ(p->wait(), 0);
    // The expected line is computed by the version code linked into this test, so the test and the
    // server must be built with the same version and revision.
    EXPECT_EQ(p->stdoutLines(), std::vector<std::string>{mcp::versionText()});
    EXPECT_EQ(p->stderrText(), "");
  }
  // The number is spelled out here and in the versionText checks below, so a new version has to be
  // entered in each of them.
  EXPECT_EQ(std::string(mcp::kVersion), "5.2.0");
  // A revision named at configure time wins; otherwise a build from a git
  // checkout knows its revision: a short hash.
  const std::string revision = mcp::kRevision;
  // HALVORO_REVISION_SET and HALVORO_SOURCE_DIR come from the build as macros. An empty revision
  // setting counts as none and leads on to the look for a git checkout.
  if (const std::string set = HALVORO_REVISION_SET; !set.empty()) {
    EXPECT_EQ(revision, set);
    EXPECT_EQ(mcp::versionText(), "halvoro-mcp 5.2.0 (git " + set + ")");
  } else if (std::filesystem::exists(std::string(HALVORO_SOURCE_DIR) +
                                     "/.git")) {
    EXPECT_GE(revision.size(), 7u);
    // Only lowercase hex digits pass, so a revision with a suffix, such as abc1234-dirty, would
    // fail here.
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos)
        << revision;
    EXPECT_EQ(mcp::versionText(), "halvoro-mcp 5.2.0 (git " + revision + ")");
  } else {
    EXPECT_EQ(mcp::versionText(), "halvoro-mcp 5.2.0");
  }
}

TEST(StartupTest, ScopesLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The line is left out when the scopes text is exactly "all". The text is shown as given:
  // "-scopes= all" prints two blanks before "all". An empty flag value still prints the line,
  // whereas an empty HALVORO_MCP_SCOPES counts as unset in the help test.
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
    // The case's arguments go last: in the case with the stray word, parsing ends at "extra", and
    // -insecure and -token= would be ignored if they came after it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = McpProcess::Start(mcpBinary(), {.args = args, .env = c.env});
    // With its input ended the server has nothing more to read and exits with status 0. Without
    // this, wait() would be waiting for a server that still expects requests.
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
  // dup returns the lowest free descriptor number. Just the number is wanted, so the copy is
  // closed at once.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // The copy keeps the hard limit as it is. Lowering the soft limit alone lets the process raise
  // it again afterwards without privileges.
  rlimit low = saved;
  // Room for the first of its pipes only. The failure is reported with those
  // two descriptors given back: the sanitizers' runtime needs a pipe of its
  // own to check memory.
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The macro wants exactly one non-fatal failure, containing "cannot start", from the block. So
  // the calls on the process that never started must add none of their own: wait() gives 127 and
  // answer() gives nothing.
  EXPECT_NONFATAL_FAILURE(
      {
        auto p = McpProcess::Start(mcpBinary(), {});
        p->send("{}");
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 127);
        EXPECT_EQ(p->answer(1), std::nullopt);
      },
      "cannot start");
  // The limit holds for the whole test program, so it is put back before later tests open files. A
  // fatal assertion added between lowering and restoring it would return early and leave it low.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace halvoro::test

namespace halvoro::test {
namespace {

// HTTP settings that cannot work stop start-up with one line.
TEST(StartupTest, BadHttpSettings) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // 2 when a setting is refused, 1 when the settings are accepted but the server cannot listen
    // on the address.
    int status;
    std::string want;
  };
  // Here the expected text includes its newline. A message names the flag or the variable the
  // value came from: a burst of 20 is reported as "-http-caller-burst 20" or as
  // "HALVORO_HTTP_CALLER_BURST=20". A rate given as 0 is treated like no rate at all.
  const Case kCases[] = {
      {{},
       {{"HALVORO_HTTP_MAX_CALLS", "many"}},
       2,
       "invalid value \"many\" for HALVORO_HTTP_MAX_CALLS: parse error\n"},
      {{},
       {{"HALVORO_HTTP_DRAIN", "-1s"}},
       2,
       "invalid value \"-1s\" for HALVORO_HTTP_DRAIN: parse error\n"},
      {{"-http-max-calls", "0"},
       {},
       2,
       "invalid value \"0\" for -http-max-calls: must be above 0\n"},
      {{"-http-header-timeout", "0s"},
       {},
       2,
       "invalid value \"0s\" for -http-header-timeout: must be above 0\n"},
      {{"-http-caller-burst", "20"},
       {},
       2,
       "-http-caller-burst 20 needs -http-caller-rate above 0 (a burst is "
       "allowed beyond a rate)\n"},
      {{"-http-caller-rate", "0"},
       {{"HALVORO_HTTP_CALLER_BURST", "20"}},
       2,
       "HALVORO_HTTP_CALLER_BURST=20 needs -http-caller-rate above 0 (a "
       "burst is allowed beyond a rate)\n"},
      {{"-http-public-url", "mcp.example.com"},
       {},
       2,
       "invalid -http-public-url: not an http:// or https:// URL\n"},
      {{"-http", "nope"},
       {},
       1,
       "MCP server error: listen nope: missing port in address\n"},
      {{"-http", "127.0.0.1:99999"},
       {},
       1,
       "MCP server error: listen 127.0.0.1:99999: invalid port\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args) +
                 testing::PrintToString(c.env));
    // Each a few times: a program that ends while something is still being
    // set up on another thread crashes only now and then.
    for (int run = 0; run < 5; ++run) {
      // Each run is a fresh process with the same settings, and its status and complete stderr are
      // checked, so one crash in the five runs is enough to fail the case.
      auto p = McpProcess::Start(mcpBinary(), {.args = c.args, .env = c.env});
      EXPECT_EQ(p->wait(), c.status);
      EXPECT_EQ(p->stderrText(), c.want);
    }
  }
}

}  // namespace
}  // namespace halvoro::test
