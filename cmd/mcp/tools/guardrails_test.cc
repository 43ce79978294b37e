/*
 * Tests the guardrail policy from the inside out: glob matching first, then parsing from strings,
 * then loading through the environment variable. The loading tests share a fixture that writes a
 * policy file, points the variable at it and removes the file afterwards. Errors are compared as
 * full texts, so a change of wording or line counting in the parser shows up here.
 */
#include "cmd/mcp/tools/guardrails.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"

namespace halvoro::mcp::guardrails {
namespace {

TEST(GlobTest, Matches) {
  // "?" and "[a]" are here to show that they are plain bytes. The last case, many stars over a
  // text without a "b", would take very long with a matcher that backtracks to every star.
  const struct {
    std::string_view glob, text;
    bool want;
  } kCases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "a/b.c", true},
      {"a*", "a", true},
      {"a*", "ba", false},
      {"*a", "bba", true},
      {"*a", "ab", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"a**b", "ab", true},
      {"?", "x", false},
      {"[a]", "a", false},
      {"[a]", "[a]", true},
      {"a.b", "aXb", false},
      {"*ab", "aab", true},
      {"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(globMatch(c.glob, c.text), c.want)
        << "glob " << c.glob << " text " << c.text;
  }
}

TEST(PolicyTest, RejectsMalformedLines) {
  const struct {
    std::string_view text, error;
  } kCases[] = {
      {"permit git.*\n",
       "p.conf:1: unknown verdict \"permit\" (want allow, "
       "deny or review)"},
      {"# ok\n\nAllow x\n",
       "p.conf:3: unknown verdict \"Allow\" (want allow, "
       "deny or review)"},
      {"allow a\ndeny\n", "p.conf:2: missing action glob"},
      {"allow a b c\n", "p.conf:1: unexpected \"c\" after the resource glob"},
      {"allow a b # note\n",
       "p.conf:1: unexpected \"#\" after the resource glob"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<Policy> p = Policy::parse(c.text, "p.conf");
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(std::string(p.status().message()), c.error);
  }
}

TEST(PolicyTest, EmptyPolicyReviewsEverything) {
  absl::StatusOr<Policy> p = Policy::parse("# nothing\n\n   \n", "p");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->verdict("git.commit", ""), kReview);
  EXPECT_EQ(Policy().verdict("", ""), kReview);
}

class LoadGuardrailsTest : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream is closed at the end of its statement, so the text is on disk before a
  // test calls loadGuardrails().
  void writeFile(std::string_view text) {
    std::ofstream(path_, std::ios::binary) << text;
    env_.Set(kPolicyEnv, path_);
  }
  config::ScopedEnv env_;
  // One file per test process: tests run in parallel, also across builds.
  std::string path_ = testing::TempDir() + "guardrails_test." +
                      std::to_string(::getpid()) + ".conf";
};

TEST_F(LoadGuardrailsTest, UnsetOrEmptyGivesEmptyPolicy) {
  env_.Unset(kPolicyEnv);
  absl::StatusOr<Policy> p = loadGuardrails();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->verdict("deploy.production", "x"), kReview);
  // A variable that is set but empty counts as unset and is not tried as a path.
  env_.Set(kPolicyEnv, "");
  EXPECT_TRUE(loadGuardrails().ok());
}

TEST_F(LoadGuardrailsTest, ReadsTheNamedFile) {
  // Both globs match "deploy.production"; deny wins only because it stands first.
  writeFile("deny deploy.*\nallow *\n");
  absl::StatusOr<Policy> p = loadGuardrails();
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->verdict("deploy.production", ""), kDeny);
  EXPECT_EQ(p->verdict("git.commit", "x"), kAllow);
}

TEST_F(LoadGuardrailsTest, ErrorsNameTheFileAndLine) {
  writeFile("allow *\nblock deploy.*\n");
  absl::StatusOr<Policy> p = loadGuardrails();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(
      std::string(p.status().message()),
      path_ + ":2: unknown verdict \"block\" (want allow, deny or review)");

  env_.Set(kPolicyEnv, "/nonexistent/guardrails.conf");
  p = loadGuardrails();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(std::string(p.status().message()),
            "/nonexistent/guardrails.conf: No such file or directory");

  // On Linux a directory can be opened for reading but not read, so this reaches the check after
  // the read loop, where the missing file above already fails in fopen().
  const std::string dir = testing::TempDir();
  env_.Set(kPolicyEnv, dir);
  p = loadGuardrails();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(std::string(p.status().message()), dir + ": Is a directory");
}

}  // namespace
}  // namespace halvoro::mcp::guardrails
