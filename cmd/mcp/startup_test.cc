/*
 * Checks what start-up settles before serving: the token, the path of the file it may come from,
 * and the flags whose defaults come from environment variables. The file tests build real files,
 * links, FIFOs and directories in a temporary directory and compare both the token and the exact
 * refusal text. The flag tests set variables first and then call defineFlags(), because the
 * variables are read there; parse() comes after, and typedResultsFrom() judges the
 * structured-output word last. Error texts are compared whole, so rewording a message in the
 * start-up code means changing it here too.
 */
#include "cmd/mcp/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"

namespace halvoro::mcp {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  // The escapes are UTF-8 bytes. The line separator (e2 80 a8) and the zero width space (e2 80 8b)
  // share their first two bytes, yet only the former is trimmed, so trimming has to go by whole
  // code points and not by single bytes.
  const std::pair<std::string, std::string> kCases[] = {
      {"tok\n", "tok"},
      {" \t\r\n\v\f tok \r\n", "tok"},
      {"a b\tc", "a b\tc"},                // inner space stays
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},  // no-break space, ideographic space
      {"\xe2\x80\xa8tok\xc2\x85", "tok"},  // line separator, next line
      {"\xe2\x80\x8btok",
       "\xe2\x80\x8btok"},  // zero width space is not white space
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(trimSpace(in), want) << in;
}

// Gives each test its own new directory and a token path inside it where nothing exists until the
// test creates it.
class ReadTokenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp() replaces the X's in place
    // with the name it chose.
    char tmpl[] = "/tmp/halvoro-token-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/token";
  }
  // The token path may hold a file, a link, a FIFO or a directory, depending on the test and where
  // it stopped, so both unlink() and rmdir() are tried and the one that does not fit fails
  // harmlessly. The directory goes last because rmdir() needs it empty.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    ::unlink((dir_ + "/target").c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // mode changes.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    // An explicit chmod() sets the exact bits, whatever the umask took away at creation. A failed
    // assertion here returns from this helper only, not from the calling test.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  // Builds the whole message from the reason alone, so the cases list just the part that differs.
  std::string refusal(const std::string& why) {
    return "token file " + path_ + " ignored: " + why;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ReadTokenFileTest, UsesAPrivateRegularFileTrimmed) {
  // Only read and write bits for group and others matter: 0611 lets them execute and is still
  // accepted. A blank file is no error either; it gives an empty token.
  const std::tuple<std::string, mode_t, std::string> kCases[] = {
      {"  abc def\n", 0600, "abc def"},
      {"tok", 0400, "tok"},
      {"tok", 0700, "tok"},  // execute bits give nothing away
      {"tok", 0611, "tok"},
      {" \n\t", 0600, ""},
      {"", 0600, ""},
  };
  for (const auto& [text, mode, want] : kCases) {
    // The mode shows in decimal in a failure: 0600 appears as 384.
    SCOPED_TRACE(text + " " + std::to_string(mode));
    write(text, mode);
    const TokenFile got = readTokenFile(path_.c_str());
    EXPECT_EQ(got.token, want);
    // An empty token alone does not tell a blank file from a refused one; only the refusal text
    // does.
    EXPECT_EQ(got.refusal, "");
  }
}

TEST_F(ReadTokenFileTest, RefusesFilesOthersCanReadOrWrite) {
  // Where both faults apply, reading is the one named: 0666 is reported as readable, and writable
  // appears only for modes such as 0620 that grant no reading.
  const std::pair<mode_t, std::string> kCases[] = {
      {0644, "readable by other users (chmod 600 it)"},
      {0640, "readable by other users (chmod 600 it)"},
      {0604, "readable by other users (chmod 600 it)"},
      {0666, "readable by other users (chmod 600 it)"},
      {0620, "writable by other users (chmod 600 it)"},
      {0602, "writable by other users (chmod 600 it)"},
  };
  for (const auto& [mode, why] : kCases) {
    SCOPED_TRACE(mode);
    write("s3cret\n", mode);
    const TokenFile got = readTokenFile(path_.c_str());
    EXPECT_EQ(got.token, "");
    EXPECT_EQ(got.refusal, refusal(why));
  }
}

TEST_F(ReadTokenFileTest, RefusesWhatIsNotARegularFileOfOurs) {
  // A symbolic link, even to a private file of ours: it could point at any
  // secret we can read.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "s3cret";
  // The target would pass on its own mode and owner, which leaves the link itself as the only
  // ground for refusal.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  TokenFile got = readTokenFile(path_.c_str());
  EXPECT_EQ(got.token, "");
  EXPECT_EQ(got.refusal,
            refusal("a symbolic link (replace it with a file of mode 600)"));
  ::unlink(path_.c_str());

  // A FIFO would block a plain open until someone writes to it.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  got = readTokenFile(path_.c_str());
  EXPECT_EQ(got.refusal,
            refusal("not a regular file (replace it with a file of mode 600)"));
  ::unlink(path_.c_str());

  // Mode 0700 passes the permission check, as the regular file with that mode shows, so the
  // refusal rests on the file type.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  got = readTokenFile(path_.c_str());
  EXPECT_EQ(got.token, "");
  EXPECT_EQ(got.refusal,
            refusal("not a regular file (replace it with a file of mode 600)"));
  ::rmdir(path_.c_str());

  // Absent: nothing, silently.
  got = readTokenFile(path_.c_str());
  EXPECT_EQ(got.token, "");
  EXPECT_EQ(got.refusal, "");
}

TEST_F(ReadTokenFileTest, RefusesAFileSomeoneElseOwns) {
  // With 0644 the file is also readable by others, yet the owner is what the message must name:
  // ownership is judged before the mode.
  for (mode_t mode : {0600, 0644}) {
    write("planted", mode);
    // A group of -1 leaves the group unchanged. Run as root (uid 0), the file goes to uid 1 and
    // the message says "uid 1".
    if (::chown(path_.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "giving a file away needs root";
    }
    const TokenFile got = readTokenFile(path_.c_str());
    EXPECT_EQ(got.token, "");
    EXPECT_EQ(got.refusal, refusal("owned by another user (uid " +
                                   std::to_string(::geteuid() + 1) +
                                   "; have it removed, or set HALVORO_TOKEN)"));
    ::unlink(path_.c_str());
  }
}

TEST(TokenFilePathTest, TheVariableNamesTheFile) {
  config::ScopedEnv env;
  env.Unset("HALVORO_TOKEN_FILE");
  EXPECT_EQ(tokenFilePath(), "/tmp/halvoro-token");
  // A variable set to nothing counts as unset and gives the default path.
  env.Set("HALVORO_TOKEN_FILE", "");
  EXPECT_EQ(tokenFilePath(), "/tmp/halvoro-token");
  env.Set("HALVORO_TOKEN_FILE", "/run/user/1000/halvoro-token");
  EXPECT_EQ(tokenFilePath(), "/run/user/1000/halvoro-token");
}

// Every flag's variable gives its default, and a flag given on the command
// line still wins over it.
TEST(DefineFlagsTest, EachVariableGivesItsFlagsDefault) {
  // The wanted text is the parsed value printed back, not always the input: "90s" comes back as
  // "1m30s" and "1" as "true".
  const struct {
    const char* variable;
    const char* value;
    const char* flag;
    const char* want;  // FlagSet::get() after parsing no flags
  } kCases[] = {
      {"HALVORO_ADDR", "h:1", "addr", "h:1"},
      {"HALVORO_TOKEN", "tok", "token", "tok"},
      {"HALVORO_INSECURE", "true", "insecure", "true"},
      {"HALVORO_MCP_SCOPES", "git", "scopes", "git"},
      {"HALVORO_AGENT_ID", "a1", "agent-id", "a1"},
      {"HALVORO_CALL_TIMEOUT", "90s", "call-timeout", "1m30s"},
      {"HALVORO_MCP_TOOLS", "board", "tools", "board"},
      {"HALVORO_MCP_EXCLUDE_TOOLS", "board", "exclude-tools", "board"},
      {"HALVORO_READ_ONLY", "1", "read-only", "true"},
      {"HALVORO_STRUCTURED_OUTPUT", "off", "structured-output", "off"},
      {"HALVORO_HTTP_ADDR", "127.0.0.1:0", "http", "127.0.0.1:0"},
      {"HALVORO_HTTP_PUBLIC_URL", "https://h/mcp", "http-public-url",
       "https://h/mcp"},
      {"HALVORO_AUTH_SERVERS", "https://a", "auth-servers", "https://a"},
      {"HALVORO_HTTP_ALLOWED_ORIGINS", "https://o", "http-allowed-origins",
       "https://o"},
      {"HALVORO_HTTP_ALLOWED_HOSTS", "h", "http-allowed-hosts", "h"},
      {"HALVORO_HTTP_HEADER_TIMEOUT", "3s", "http-header-timeout", "3s"},
      {"HALVORO_HTTP_BODY_TIMEOUT", "4s", "http-body-timeout", "4s"},
      {"HALVORO_HTTP_IDLE_TIMEOUT", "5s", "http-idle-timeout", "5s"},
      {"HALVORO_HTTP_DRAIN", "6s", "http-drain", "6s"},
      {"HALVORO_HTTP_MAX_BODY", "7", "http-max-body", "7"},
      {"HALVORO_HTTP_MAX_BODY_MEMORY", "8", "http-max-body-memory", "8"},
      {"HALVORO_HTTP_MAX_CONNECTIONS", "9", "http-max-connections", "9"},
      {"HALVORO_HTTP_MAX_CALLS", "10", "http-max-calls", "10"},
      {"HALVORO_HTTP_MAX_WAITING", "11", "http-max-waiting", "11"},
      {"HALVORO_HTTP_THREADS", "12", "http-threads", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    config::ScopedEnv env;
    env.Set(c.variable, c.value);
    // The file's token is passed in every round, so the HALVORO_TOKEN row also shows that the
    // variable beats the file.
    absl::StatusOr<FlagSet> flags = defineFlags("prog", "file-token");
    ASSERT_TRUE(flags.ok()) << flags.status();
    ASSERT_TRUE(flags->parse({}).ok());
    EXPECT_EQ(flags->get(c.flag), c.want);
    // A fresh set, as the first has already parsed an empty command line. This one gets the flag
    // in its one-word form, such as -call-timeout=90s.
    absl::StatusOr<FlagSet> given = defineFlags("prog", "file-token");
    ASSERT_TRUE(given.ok());
    const std::string flag = std::string("-") + c.flag;
    ASSERT_TRUE(given->parse({flag + "=" + c.value}).ok());
    EXPECT_TRUE(given->given(c.flag));
  }
}

// -structured-output takes auto or off, from the flag or its variable; any
// other word stops start-up naming where it came from.
TEST(DefineFlagsTest, StructuredOutputIsAutoOrOff) {
  // The word is case-sensitive ("Off" is refused), and a flag overrides the variable: off in the
  // variable with auto on the command line gives true.
  const struct {
    const char* variable;  // HALVORO_STRUCTURED_OUTPUT; null: unset
    std::vector<std::string> args;
    absl::StatusOr<bool> want;
  } kCases[] = {
      {nullptr, {}, true},
      {"off", {}, false},
      {"off", {"-structured-output=auto"}, true},
      {nullptr, {"-structured-output", "off"}, false},
      {"Off",
       {},
       absl::InvalidArgumentError("invalid value \"Off\" for "
                                  "HALVORO_STRUCTURED_OUTPUT: must be auto "
                                  "or off")},
      {nullptr,
       {"-structured-output=on"},
       absl::InvalidArgumentError("invalid value \"on\" for "
                                  "-structured-output: must be auto or off")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    config::ScopedEnv env;
    if (c.variable != nullptr) {
      env.Set("HALVORO_STRUCTURED_OUTPUT", c.variable);
    } else {
      env.Unset("HALVORO_STRUCTURED_OUTPUT");
    }
    absl::StatusOr<FlagSet> flags = defineFlags("prog", "");
    ASSERT_TRUE(flags.ok());
    // Bad words pass both defineFlags() and parse(); they are refused only by typedResultsFrom()
    // below, which can tell whether the flag or the variable supplied them.
    ASSERT_TRUE(flags->parse(c.args).ok());
    EXPECT_EQ(typedResultsFrom(*flags), c.want);
  }
}

TEST(DefineFlagsTest, TheTokenFileIsTheTokensLastDefault) {
  config::ScopedEnv env;
  // Cleared first, since a token in the environment would take precedence over the file's.
  env.Unset("HALVORO_TOKEN");
  absl::StatusOr<FlagSet> flags = defineFlags("prog", "file-token");
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(flags->get("token"), "file-token");
  // Usage text normally shows defaults, but this one is a secret and must not be printed.
  EXPECT_EQ(flags->usage().find("file-token"), std::string::npos);
}

// A variable that does not parse stops start-up; of several, the call
// timeout's, then the HTTP durations', then the HTTP counts' is named.
TEST(DefineFlagsTest, TheFirstBadVariableIsNamed) {
  // The order in which variables are set does not decide which is named: HALVORO_HTTP_MAX_BODY
  // comes first in two rows, but the bad duration is reported. Signs are refused as well, both
  // "+1" and "-1" for counts and "-1s" for a duration.
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* message;
  } kCases[] = {
      {{{"HALVORO_HTTP_THREADS", "+1"}},
       "invalid value \"+1\" for HALVORO_HTTP_THREADS: parse error"},
      {{{"HALVORO_HTTP_MAX_BODY", "5M"}, {"HALVORO_CALL_TIMEOUT", "soon"}},
       "invalid value \"soon\" for HALVORO_CALL_TIMEOUT: parse error"},
      {{{"HALVORO_HTTP_MAX_BODY", "5M"}, {"HALVORO_HTTP_DRAIN", "-1s"}},
       "invalid value \"-1s\" for HALVORO_HTTP_DRAIN: parse error"},
      {{{"HALVORO_HTTP_MAX_WAITING", "-1"}, {"HALVORO_HTTP_THREADS", "x"}},
       "invalid value \"-1\" for HALVORO_HTTP_MAX_WAITING: parse error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    config::ScopedEnv env;
    for (const auto& [name, value] : c.vars) env.Set(name, value);
    absl::StatusOr<FlagSet> flags = defineFlags("prog", "");
    // Unlike a bad structured-output word, these fail in defineFlags() itself, before any command
    // line is parsed.
    ASSERT_FALSE(flags.ok());
    EXPECT_TRUE(absl::IsInvalidArgument(flags.status()));
    EXPECT_EQ(flags.status().message(), c.message);
  }
}

}  // namespace
}  // namespace halvoro::mcp
