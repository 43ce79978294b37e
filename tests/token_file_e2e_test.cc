// The token file is a fixed path shared by every program on the machine, so
// these tests run alone (RUN_SERIAL) and put back whatever file was there.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "devbackend/devbackend.h"
#include "gtest/gtest.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

constexpr char kTokenFile[] = "/tmp/halvoro-token";

class TokenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(kTokenFile, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      saved_ = buf.str();
    }
    absl::StatusOr<std::unique_ptr<devbackend::Backend>> b = devbackend::Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = *std::move(b);
  }
  void TearDown() override {
    std::remove(kTokenFile);
    if (saved_.has_value()) std::ofstream(kTokenFile, std::ios::binary) << *saved_;
  }

  // Writes the token file with `mode`.
  static void writeTokenFile(const std::string& text, mode_t mode = 0600) {
    std::remove(kTokenFile);
    std::ofstream(kTokenFile, std::ios::binary) << text;
    ASSERT_EQ(::chmod(kTokenFile, mode), 0);
  }

  // The authorization header of one status call made with `args` and `env`;
  // what the program wrote on standard error goes to `err` (else it must
  // write nothing).
  std::optional<std::string> authorization(std::vector<std::string> args,
                                           std::map<std::string, std::string> env = {},
                                           std::string* err = nullptr) {
    backend_->Reset();
    args.insert(args.begin(), {"-insecure", "-addr", backend_->address()});
    auto p = McpProcess::Start(mcpBinary(), {.args = std::move(args), .env = std::move(env)});
    p->send(request(1, "tools/call", {{"name", "status"}}));
    EXPECT_TRUE(p->answer(1).has_value());
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    if (err != nullptr) {
      *err = p->stderrText();
    } else {
      EXPECT_EQ(p->stderrText(), "");
    }
    std::vector<devbackend::Call> calls = backend_->Calls();
    if (calls.size() != 1) return "<" + std::to_string(calls.size()) + " calls>";
    return calls[0].Header("authorization");
  }

  std::optional<std::string> saved_;
  std::unique_ptr<devbackend::Backend> backend_;
};

TEST_F(TokenFileTest, FileEnvironmentAndFlagInThatOrder) {
  writeTokenFile("file-tok\n");
  EXPECT_EQ(authorization({}), "Bearer file-tok");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", "env-tok"}}), "Bearer env-tok");
  EXPECT_EQ(authorization({"-token", "flag-tok"}, {{"HALVORO_TOKEN", "env-tok"}}),
            "Bearer flag-tok");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", ""}}), "Bearer file-tok");

  writeTokenFile(" \t\r\n");
  EXPECT_EQ(authorization({}), std::nullopt);

  std::remove(kTokenFile);
  EXPECT_EQ(authorization({}), std::nullopt);  // absent: no token, nothing said
}

// Anyone can create /tmp/halvoro-token: a file others can read, or one that
// is not a plain file of ours, is refused with one line saying why, and only
// when the token would have come from it.
TEST_F(TokenFileTest, RefusedFileIsNamedOnStandardError) {
  const std::string kPrefix = std::string("token file ") + kTokenFile + " ignored: ";
  writeTokenFile("file-tok\n", 0644);
  std::string err;
  EXPECT_EQ(authorization({}, {}, &err), std::nullopt);
  EXPECT_EQ(err, kPrefix + "readable by other users (chmod 600 it)\n");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", "env-tok"}}), "Bearer env-tok");
  EXPECT_EQ(authorization({"-token", "flag-tok"}), "Bearer flag-tok");
  EXPECT_EQ(authorization({"-token="}), std::nullopt);

  std::remove(kTokenFile);
  ASSERT_EQ(::mkdir(kTokenFile, 0700), 0);
  EXPECT_EQ(authorization({}, {}, &err), std::nullopt);
  EXPECT_EQ(err, kPrefix + "not a regular file (replace it with a file of mode 600)\n");
  ::rmdir(kTokenFile);

  // The help listing and flag errors are not preceded by it.
  writeTokenFile("file-tok\n", 0620);
  for (const char* arg : {"-h", "-nope"}) {
    auto p = McpProcess::Start(mcpBinary(), {.args = {arg}});
    EXPECT_NE(p->wait(), 1);
    EXPECT_TRUE(p->stderrText().starts_with(arg[1] == 'h' ? "Usage of" : "flag provided")) << arg;
  }
}

}  // namespace
}  // namespace halvoro::test
