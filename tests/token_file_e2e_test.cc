// The token file end to end: each test has a token file of its own, in a
// private directory named by HALVORO_TOKEN_FILE; the machine's own token
// file is never read or written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "devbackend/testcerts.h"
#include "gtest/gtest.h"
#include "internal/testutil/loopback.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

class TokenFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/halvoro-token-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
    dir_ = dir;
    token_file_ = dir_ + "/token";
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
  }
  void TearDown() override {
    if (::rmdir(token_file_.c_str()) != 0) std::remove(token_file_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Starts the program with the test's token file.
  std::unique_ptr<McpProcess> start(std::vector<std::string> args,
                                    std::map<std::string, std::string> env) {
    env.emplace("HALVORO_TOKEN_FILE", token_file_);
    return McpProcess::Start(mcpBinary(),
                             {.args = std::move(args), .env = std::move(env)});
  }

  // Writes the token file with `mode`.
  void writeTokenFile(const std::string& text, mode_t mode = 0600) {
    std::remove(token_file_.c_str());
    std::ofstream(token_file_, std::ios::binary) << text;
    ASSERT_EQ(::chmod(token_file_.c_str(), mode), 0);
  }

  // The authorization header of one status call made with `args` and `env`;
  // what the program wrote on standard error goes to `err` (else it must
  // write nothing).
  std::optional<std::string> authorization(
      std::vector<std::string> args,
      std::map<std::string, std::string> env = {}, std::string* err = nullptr) {
    backend_->Reset();
    args.insert(args.begin(), {"-insecure", "-addr", backend_->address()});
    auto p = start(std::move(args), std::move(env));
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
    if (calls.size() != 1)
      return "<" + std::to_string(calls.size()) + " calls>";
    return calls[0].Header("authorization");
  }

  std::string dir_;
  std::string token_file_;
  std::unique_ptr<devbackend::Backend> backend_;
};

TEST_F(TokenFileTest, FileEnvironmentAndFlagInThatOrder) {
  writeTokenFile("file-tok\n");
  EXPECT_EQ(authorization({}), "Bearer file-tok");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", "env-tok"}}),
            "Bearer env-tok");
  EXPECT_EQ(
      authorization({"-token", "flag-tok"}, {{"HALVORO_TOKEN", "env-tok"}}),
      "Bearer flag-tok");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", ""}}), "Bearer file-tok");

  writeTokenFile(" \t\r\n");
  EXPECT_EQ(authorization({}), std::nullopt);

  std::remove(token_file_.c_str());
  EXPECT_EQ(authorization({}), std::nullopt);  // absent: no token, nothing said
}

// Anyone can create a file in /tmp: a file others can read, or one that
// is not a plain file of ours, is refused with one line saying why, and only
// when the token would have come from it.
TEST_F(TokenFileTest, RefusedFileIsNamedOnStandardError) {
  const std::string kPrefix = "token file " + token_file_ + " ignored: ";
  writeTokenFile("file-tok\n", 0644);
  std::string err;
  EXPECT_EQ(authorization({}, {}, &err), std::nullopt);
  EXPECT_EQ(err, kPrefix + "readable by other users (chmod 600 it)\n");
  EXPECT_EQ(authorization({}, {{"HALVORO_TOKEN", "env-tok"}}),
            "Bearer env-tok");
  EXPECT_EQ(authorization({"-token", "flag-tok"}), "Bearer flag-tok");
  EXPECT_EQ(authorization({"-token="}), std::nullopt);

  std::remove(token_file_.c_str());
  ASSERT_EQ(::mkdir(token_file_.c_str(), 0700), 0);
  EXPECT_EQ(authorization({}, {}, &err), std::nullopt);
  EXPECT_EQ(
      err,
      kPrefix + "not a regular file (replace it with a file of mode 600)\n");
  ::rmdir(token_file_.c_str());

  // The help listing and flag errors are not preceded by it.
  writeTokenFile("file-tok\n", 0620);
  for (const char* arg : {"-h", "-nope"}) {
    auto p = start({arg}, {});
    EXPECT_NE(p->wait(), 1);
    EXPECT_TRUE(p->stderrText().starts_with(arg[1] == 'h' ? "Usage of"
                                                          : "flag provided"))
        << arg;
  }
}

// The token, from whichever source, shows in no byte the program writes:
// not at start-up, in help or a flag error, in any kind of backend failure,
// nor in a start-up failure. The authorization header carries it when one
// is set and is absent when none is.
TEST_F(TokenFileTest, TheTokenNeverShowsInOutput) {
  const std::string kSecret = "s3cret-7f2a9c41";
  absl::StatusOr<std::unique_ptr<devbackend::TestCerts>> certs =
      devbackend::TestCerts::Make();
  ASSERT_TRUE(certs.ok()) << certs.status();
  std::unique_ptr<devbackend::Backend> tls;
  ASSERT_NO_FATAL_FAILURE(
      devbackend::StartBackend(&tls, {.cert_pem = (*certs)->server_cert_pem,
                                      .key_pem = (*certs)->server_key_pem}));
  const testutil::LoopbackSocket refusing;  // bound, never listening
  const std::string bad_policy = (*certs)->dir + "/policy";
  std::ofstream(bad_policy) << "allow\n";  // no action glob

  struct Source {
    std::string name = {};
    std::optional<mode_t> file_mode = {};  // the token file holds the token
    std::map<std::string, std::string> env = {};
    std::vector<std::string> args = {};
    bool sent = false;  // the authorization header carries it
  };
  const Source kSources[] = {
      {"file", 0600, {}, {}, true},
      {"refused file", 0644, {}, {}, false},
      {"environment", std::nullopt, {{"HALVORO_TOKEN", kSecret}}, {}, true},
      {"flag", std::nullopt, {}, {"-token", kSecret}, true},
      {"none", std::nullopt, {}, {}, false},
  };
  struct Run {
    std::string name = {};
    std::vector<std::string> args = {};
    std::map<std::string, std::string> env = {};
    bool calls = true;  // serves: one status call
  };
  const Run kRuns[] = {
      {"help", {"-h"}, {}, false},
      {"bad flag", {"-nope"}, {}, false},
      {"scopes line",
       {"-insecure", "-addr", backend_->address(), "-scopes", "read"}},
      {"refused", {"-insecure", "-addr", refusing.address()}},
      {"unauthenticated", {"-insecure", "-addr", backend_->address()}},
      {"TLS to plaintext",
       {"-addr", backend_->address()},
       {{"HALVORO_CA_FILE", (*certs)->ca_file}}},
      {"plaintext to TLS", {"-insecure", "-addr", tls->address()}},
      {"guardrail error",
       {"-insecure"},
       {{"HALVORO_GUARDRAILS", bad_policy}},
       false},
  };
  for (const Source& source : kSources) {
    std::remove(token_file_.c_str());
    if (source.file_mode.has_value())
      writeTokenFile(kSecret + "\n", *source.file_mode);
    for (const Run& run : kRuns) {
      SCOPED_TRACE(source.name + ", " + run.name);
      backend_->Reset();
      backend_->SetReply(
          "AdminService/GetSystemStatus",
          devbackend::Error(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
      std::vector<std::string> args = source.args;
      args.insert(args.end(), run.args.begin(), run.args.end());
      std::map<std::string, std::string> env = source.env;
      env.insert(run.env.begin(), run.env.end());
      auto p = start(args, env);
      std::string answer;
      if (run.calls) {
        answer = toolText(p->call(1, "tools/call", {{"name", "status"}}));
        EXPECT_TRUE(answer.starts_with("ERROR: rpc error: code = ")) << answer;
        p->closeInput();
      }
      p->wait();
      std::string out;
      for (const std::string& line : p->stdoutLines()) out += line + "\n";
      const std::string err = p->stderrText();
      EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
      EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
      if (run.name == "unauthenticated") {
        EXPECT_EQ(answer,
                  "ERROR: rpc error: code = Unauthenticated desc = bad token");
        const std::vector<devbackend::Call> calls = backend_->Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].Header("authorization"),
                  source.sent ? std::optional<std::string>("Bearer " + kSecret)
                              : std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace halvoro::test
