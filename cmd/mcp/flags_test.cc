/*
 * Checks flag parsing from the outside: the values that result, which flags count as given, the
 * exact error messages and the usage listing. Most tests start from the same four flags made by
 * makeFlags() and parse into a fresh set, since parse() changes the set in place.
 */
#include "cmd/mcp/flags.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// The token has a non-empty default, so its absence from the listing is due to hide_default alone.
// agent-id is defined last but sorts second, which lets the usage test see the sorting.
FlagSet makeFlags() {
  FlagSet flags("prog");
  flags.defineString("addr", "localhost:9000", "Halvoro gRPC address");
  flags.defineString("token", "s3cret", "Auth token", /*hide_default=*/true);
  flags.defineBool("insecure", false, "Skip TLS verification");
  flags.defineString("agent-id", "", "Agent ID for quota tracking");
  return flags;
}

TEST(FlagSetTest, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    std::string insecure;
    std::string agent;
  };
  // Each row holds the arguments and then the expected addr, insecure and agent-id. The rows with
  // "extra", "--" and "-" end the parsing at their first word, so the -addr behind it has no
  // effect and the default stays. "a=b" shows that a value passed as its own argument is not
  // split.
  const Case kCases[] = {
      {{}, "localhost:9000", "false", ""},
      {{"-addr", "h:1"}, "h:1", "false", ""},
      {{"-addr=h:1"}, "h:1", "false", ""},
      {{"--addr=h:1"}, "h:1", "false", ""},
      {{"--addr", "h:1", "-addr", "h:2"}, "h:2", "false", ""},  // last wins
      {{"-addr="}, "", "false", ""},
      {{"-addr", "-insecure"},
       "-insecure",
       "false",
       ""},  // value may look like a flag
      {{"-insecure"}, "localhost:9000", "true", ""},
      {{"-insecure", "-insecure=false"}, "localhost:9000", "false", ""},
      {{"-insecure=T"}, "localhost:9000", "true", ""},
      {{"-insecure=0"}, "localhost:9000", "false", ""},
      {{"-insecure", "true"},
       "localhost:9000",
       "true",
       ""},  // "true" is a stray word
      {{"extra", "-addr", "h:1"}, "localhost:9000", "false", ""},
      {{"--", "-addr", "h:1"}, "localhost:9000", "false", ""},
      {{"-", "-addr", "h:1"}, "localhost:9000", "false", ""},
      {{"-agent-id", "a=b"}, "localhost:9000", "false", "a=b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each row, or values from the row before would remain.
    FlagSet flags = makeFlags();
    ASSERT_TRUE(flags.parse(c.args).ok());
    EXPECT_FALSE(flags.helpRequested());
    EXPECT_EQ(flags.get("addr"), c.addr);
    EXPECT_EQ(flags.get("insecure"), c.insecure);
    EXPECT_EQ(flags.get("agent-id"), c.agent);
  }
}

TEST(FlagSetTest, KnowsWhichFlagsTheCommandLineSet) {
  FlagSet flags = makeFlags();
  // "stop" is no flag, so parsing ends there with OK and -addr is never reached.
  ASSERT_TRUE(
      flags.parse({"-token=", "--insecure", "stop", "-addr", "h:1"}).ok());
  EXPECT_TRUE(flags.given("token"));  // even to its empty value
  EXPECT_TRUE(flags.given("insecure"));
  EXPECT_FALSE(flags.given("addr"));  // behind the stray word
  EXPECT_FALSE(flags.given("agent-id"));
  // An undefined name simply reads as not given.
  EXPECT_FALSE(flags.given("nope"));
}

TEST(FlagSetTest, AcceptsTheTwelveBooleanForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    FlagSet flags = makeFlags();
    ASSERT_TRUE(flags.parse({std::string("-insecure=") + t}).ok()) << t;
    EXPECT_TRUE(flags.getBool("insecure")) << t;
  }
  // The flag is first switched on by the bare -insecure. As false is also its default, the test
  // could otherwise pass without the false form having done anything.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    FlagSet flags = makeFlags();
    ASSERT_TRUE(flags.parse({"-insecure", std::string("-insecure=") + f}).ok())
        << f;
    EXPECT_FALSE(flags.getBool("insecure")) << f;
  }
}

TEST(FlagSetTest, RejectsBadFlags) {
  // Messages about a known flag show its name with a single dash, so "--token" is reported as
  // -token, while a syntax error repeats the argument as typed. The last row shows that mixed case
  // is refused, although "FALSE", "False" and "false" are accepted.
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"--token"}, "flag needs an argument: -token"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-insecure=yes"},
       "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"-insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
      {{"-insecure=FaLsE"},
       "invalid boolean value \"FaLsE\" for -insecure: parse error"},
  };
  for (const auto& [args, message] : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    FlagSet flags = makeFlags();
    absl::Status s = flags.parse(args);
    EXPECT_TRUE(absl::IsInvalidArgument(s));
    EXPECT_EQ(std::string(s.message()), message);
  }
}

TEST(FlagSetTest, HelpStopsParsing) {
  // Each form stands between a good flag and an undefined one. The status is OK only because
  // parsing stops at the help flag; reading on to -nope would give an error.
  for (const char* h : {"-h", "-help", "--help", "--h", "-help=1"}) {
    FlagSet flags = makeFlags();
    ASSERT_TRUE(flags.parse({"-addr=x", h, "-nope"}).ok()) << h;
    EXPECT_TRUE(flags.helpRequested()) << h;
  }
}

TEST(FlagSetTest, UsageIsSortedAndHidesTheToken) {
  FlagSet flags = makeFlags();
  // agent-id and insecure show no default because theirs are the zero values of their types, an
  // empty string and false.
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -addr string\n"
            "    \tHalvoro gRPC address (default \"localhost:9000\")\n"
            "  -agent-id string\n"
            "    \tAgent ID for quota tracking\n"
            "  -insecure\n"
            "    \tSkip TLS verification\n"
            "  -token string\n"
            "    \tAuth token\n");
  // With true as its default, a bool flag does get a note, and without quotes.
  FlagSet on("prog");
  on.defineBool("insecure", true, "Skip TLS verification");
  EXPECT_EQ(on.usage(),
            "Usage of prog:\n  -insecure\n    \tSkip TLS verification (default "
            "true)\n");
}

}  // namespace
}  // namespace halvoro::mcp
