/*
 * Checks how backend calls are set up and how their failures are worded: status text, header
 * values, channel opening and gRPC's own logging. Table-driven tests feed literal inputs to
 * rpcErrorText() and metadataStatus(). The channel tests build Settings with makeSettings(), open
 * a channel and, in one case, make a real call against a loopback port with no listener, so no
 * server is needed. The logging test changes state shared by the whole process, so the order of
 * its two halves matters.
 */
#include "cmd/mcp/backend.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"
#include "internal/config/tls.h"

namespace halvoro::mcp {
namespace {

// The defaults give plaintext settings without an address, which is enough where no channel is
// opened. call_timeout is not a parameter and keeps its default of 120 seconds.
Settings makeSettings(std::string token, std::string scopes, std::string agent_id,
                      std::string addr = "", bool insecure = true) {
  Settings s;
  s.addr = std::move(addr);
  s.token = std::move(token);
  s.insecure = insecure;
  s.scopes = std::move(scopes);
  s.agent_id = std::move(agent_id);
  return s;
}

// A loopback port that nothing listens on (bound, then released).
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one at bind(); getsockname() then reads back
  // which port that was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, so it must be converted before it is printed into an
  // address.
  return ntohs(addr.sin_port);
}

TEST(RpcErrorTextTest, NamesCodesAndRewritesTheSizeLimit) {
  // Each row is code, message, wanted text. Codes outside 0 to 16 have no name and are printed as
  // a number, such as Code(17) or Code(-1). The size-limit rewrite depends on code and wording
  // together: 4194305 is one byte over 4 MiB (4194304) and is rewritten under code 8, while the
  // similar message under code 13 stays as it is.
  const std::tuple<int, std::string, std::string_view> kCases[] = {
      {0, "", "rpc error: code = OK desc = "},
      {1, "context canceled", "rpc error: code = Canceled desc = context canceled"},
      {2, "boom", "rpc error: code = Unknown desc = boom"},
      {3, "bad", "rpc error: code = InvalidArgument desc = bad"},
      {4, "late", "rpc error: code = DeadlineExceeded desc = late"},
      {5, "task not found", "rpc error: code = NotFound desc = task not found"},
      {6, "x", "rpc error: code = AlreadyExists desc = x"},
      {7, "x", "rpc error: code = PermissionDenied desc = x"},
      {8, "quota", "rpc error: code = ResourceExhausted desc = quota"},
      {9, "x", "rpc error: code = FailedPrecondition desc = x"},
      {10, "x", "rpc error: code = Aborted desc = x"},
      {11, "x", "rpc error: code = OutOfRange desc = x"},
      {12, "x", "rpc error: code = Unimplemented desc = x"},
      {13, "x", "rpc error: code = Internal desc = x"},
      {14, "down", "rpc error: code = Unavailable desc = down"},
      {15, "x", "rpc error: code = DataLoss desc = x"},
      {16, "no token", "rpc error: code = Unauthenticated desc = no token"},
      {17, "odd", "rpc error: code = Code(17) desc = odd"},
      {31, "", "rpc error: code = Code(31) desc = "},
      {-1, "neg", "rpc error: code = Code(-1) desc = neg"},
      {8, "Received message larger than max (4194305 vs. 4194304)",
       "rpc error: code = ResourceExhausted desc = grpc: received message "
       "larger than max (4194305 vs. 4194304)"},
      // Only gRPC's own wording of that case is rewritten.
      {13, "Received message larger than max (1 vs. 0)",
       "rpc error: code = Internal desc = Received message larger than max (1 vs. 0)"},
  };
  for (const auto& [code, message, want] : kCases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(rpcErrorText(grpc::Status(static_cast<grpc::StatusCode>(code), message)),
              want);
  }
}

TEST(MetadataStatusTest, RefusesWhatCannotTravelAsAHeader) {
  // The second field is the header key expected in the error, or empty when the settings must be
  // accepted. The rows mark out the printable ASCII range: space (0x20) and tilde (0x7e) pass,
  // while newline, tab, NUL, 0x7f and the two UTF-8 bytes c3 a9 are refused. The NUL row passes
  // the length 3 explicitly, since a string built from the bare literal would end at "a".
  const std::tuple<Settings, std::string_view> kCases[] = {
      {makeSettings("t0k", "git, tasks", ""), ""},
      {makeSettings("", "all", "~ agent 1 ~"), ""},
      {makeSettings("a\nb", "all", ""), "authorization"},
      {makeSettings("ok", "git,\ttasks", ""), "x-halvoro-mcp-scopes"},
      {makeSettings("", "all", "agent-\xc3\xa9"), "x-halvoro-agent-id"},
      {makeSettings("", "all", std::string("a\0b", 3)), "x-halvoro-agent-id"},
      {makeSettings("", "all", "\x7f"), "x-halvoro-agent-id"},
  };
  for (const auto& [settings, bad_key] : kCases) {
    SCOPED_TRACE(std::string(bad_key));
    grpc::Status s = metadataStatus(settings);
    if (bad_key.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(s.error_message(), "header key \"" + std::string(bad_key) +
                                       "\" contains value with non-printable ASCII characters");
    }
  }
}

// Clears both TLS variables before each test, so that values in the developer's shell cannot
// change what openChannel() returns. A test that needs one sets it through env_.
class OpenChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Unset(config::kCAFileEnv);
    env_.Unset(config::kTLSVerifyEnv);
  }
  config::ScopedEnv env_;
};

TEST_F(OpenChannelTest, OpensWithoutWaitingForTheServer) {
  const std::string addr = "127.0.0.1:" + std::to_string(closedPort());
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", addr, insecure));
    // An ASSERT, not an EXPECT: the channel is dereferenced below, which is invalid on a failed
    // StatusOr.
    ASSERT_TRUE(channel.ok()) << channel.status();
    // Without wait-for-ready the call fails at once instead of waiting for
    // the server to come up.
    KxClients kx = kxClients(*channel);
    v1::Task task;
    // These settings carry no address because the target was fixed when the channel was opened.
    grpc::Status s = unaryCall(makeSettings("", "all", ""), kx.task.get(),
                               &v1::TaskService::Stub::GetTask, v1::TaskRequest(), &task);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << rpcErrorText(s);
  }
}

TEST_F(OpenChannelTest, RefusesAddressesThatAreNoTarget) {
  // The loop variable is a std::string so that the expected message can be joined with + below.
  for (const std::string addr : {"", "dns:///", "ipv4:abc"}) {
    SCOPED_TRACE(addr);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", addr));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(std::string(channel.status().message()),
              "Failed to connect to " + addr + ": not a valid target address");
  }
  // Names that do not resolve fail later, call by call.
  EXPECT_TRUE(openChannel(makeSettings("", "all", "", "no-such-host.invalid:1")).ok());
}

TEST_F(OpenChannelTest, TLSSettingsErrorsStopTheOpen) {
  // The path must not exist: the test expects the read to fail while the channel is being opened,
  // before any call is made.
  env_.Set(config::kCAFileEnv, "/nonexistent/ca.pem");
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
      openChannel(makeSettings("", "all", "", "127.0.0.1:1", false));
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(std::string(channel.status().message()),
            "tls config: read HALVORO_CA_FILE \"/nonexistent/ca.pem\": "
            "open /nonexistent/ca.pem: no such file or directory");
  // Plaintext never reads the CA file.
  EXPECT_TRUE(openChannel(makeSettings("", "all", "", "127.0.0.1:1")).ok());
}

TEST(QuietGrpcLogsTest, KeepsLibraryLinesOffStderrUnlessAsked) {
  // gRPC logs an error line for a target it cannot use.
  const Settings bad_target = makeSettings("", "all", "", "dns:///");
  config::ScopedEnv env;
  // This half has to run first. Once the library's lines are silenced, the error looked for here
  // would no longer reach stderr.
  env.Set("GRPC_VERBOSITY", "ERROR");
  quietGrpcLogs();  // a user's choice stands: nothing changes
  testing::internal::CaptureStderr();
  EXPECT_FALSE(openChannel(bad_target).ok());
  // Reading the captured text also ends the capture, which must happen before the next
  // CaptureStderr().
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dns:///"), std::string::npos);

  env.Unset("GRPC_VERBOSITY");
  quietGrpcLogs();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(openChannel(bad_target).ok());
  // Logs directly at gRPC's highest severity, so the empty output below does not depend on
  // openChannel() happening to log something.
  gpr_log(GPR_ERROR, "library line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace halvoro::mcp
