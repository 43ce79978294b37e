#include "cmd/mcp/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>

#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"

namespace halvoro::mcp {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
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

class ReadTokenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvoro-token-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/token";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    ::unlink((dir_ + "/target").c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string refusal(const std::string& why) {
    return "token file " + path_ + " ignored: " + why;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ReadTokenFileTest, UsesAPrivateRegularFileTrimmed) {
  const std::tuple<std::string, mode_t, std::string> kCases[] = {
      {"  abc def\n", 0600, "abc def"},
      {"tok", 0400, "tok"},
      {"tok", 0700, "tok"},  // execute bits give nothing away
      {"tok", 0611, "tok"},
      {" \n\t", 0600, ""},
      {"", 0600, ""},
  };
  for (const auto& [text, mode, want] : kCases) {
    SCOPED_TRACE(text + " " + std::to_string(mode));
    write(text, mode);
    const TokenFile got = readTokenFile(path_.c_str());
    EXPECT_EQ(got.token, want);
    EXPECT_EQ(got.refusal, "");
  }
}

TEST_F(ReadTokenFileTest, RefusesFilesOthersCanReadOrWrite) {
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
  for (mode_t mode : {0600, 0644}) {
    write("planted", mode);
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
  env.Set("HALVORO_TOKEN_FILE", "");
  EXPECT_EQ(tokenFilePath(), "/tmp/halvoro-token");
  env.Set("HALVORO_TOKEN_FILE", "/run/user/1000/halvoro-token");
  EXPECT_EQ(tokenFilePath(), "/run/user/1000/halvoro-token");
}

}  // namespace
}  // namespace halvoro::mcp
