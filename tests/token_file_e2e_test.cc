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

  // The authorization header of one status call made with `args` and `env`.
  std::optional<std::string> authorization(std::vector<std::string> args,
                                           std::map<std::string, std::string> env = {}) {
    backend_->Reset();
    args.insert(args.begin(), {"-insecure", "-addr", backend_->address()});
    auto p = McpProcess::Start(mcpBinary(), {.args = std::move(args), .env = std::move(env)});
    p->send(request(1, "tools/call", {{"name", "status"}}));
    EXPECT_TRUE(p->answer(1).has_value());
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->stderrText(), "");
    std::vector<devbackend::Call> calls = backend_->Calls();
    if (calls.size() != 1) return "<" + std::to_string(calls.size()) + " calls>";
    return calls[0].Header("authorization");
  }

  std::optional<std::string> saved_;
  std::unique_ptr<devbackend::Backend> backend_;
};

TEST_F(TokenFileTest, FileEnvironmentAndFlagInThatOrder) {
  std::ofstream(kTokenFile) << "file-tok\n";
  EXPECT_EQ(authorization({}), "Bearer file-tok");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", "env-tok"}}), "Bearer env-tok");
  EXPECT_EQ(authorization({"-token", "flag-tok"}, {{"HALVORO_TOKEN", "env-tok"}}),
            "Bearer flag-tok");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", ""}}), "Bearer file-tok");

  std::ofstream(kTokenFile) << " \t\r\n";
  EXPECT_EQ(authorization({}), std::nullopt);

  std::remove(kTokenFile);
  EXPECT_EQ(authorization({}), std::nullopt);
  ASSERT_EQ(::mkdir(kTokenFile, 0700), 0);  // a directory reads as no token
  EXPECT_EQ(authorization({}), std::nullopt);
  ::rmdir(kTokenFile);
}

}  // namespace
}  // namespace halvoro::test
