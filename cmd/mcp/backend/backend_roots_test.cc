// The system roots are what gRPC loads once per process, so this test has a
// program of its own: it points gRPC's root store at a test CA before the
// first TLS channel exists.
#include <string>

#include "cmd/mcp/backend/backend.h"
#include "cmd/mcp/backend/backend_testing.h"
#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "devbackend/testcerts.h"
#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"
#include "internal/config/tls.h"

namespace halvoro::mcp {
namespace {

TEST(SystemRootsTest, CAFileReplacesTheSystemRoots) {
  absl::StatusOr<std::unique_ptr<devbackend::TestCerts>> certs =
      devbackend::TestCerts::Make();
  ASSERT_TRUE(certs.ok()) << certs.status();
  devbackend::Options options;
  options.cert_pem = (*certs)->server_cert_pem;
  options.key_pem = (*certs)->server_key_pem;
  std::unique_ptr<devbackend::Backend> server;
  ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&server, options));

  config::ScopedEnv env;
  env.Set("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
          (*certs)->ca_file);  // the "system" roots
  env.Unset(config::kTLSVerifyEnv);
  const std::pair<std::optional<std::string>, grpc::StatusCode> kCases[] = {
      {std::nullopt,
       grpc::StatusCode::OK},  // no CA file: the system roots serve
      {(*certs)->other_ca_file,
       grpc::StatusCode::UNAVAILABLE},  // only the file's
  };
  for (const auto& [ca_file, want] : kCases) {
    SCOPED_TRACE(ca_file.value_or("<unset>"));
    env.SetOrUnset(config::kCAFileEnv, ca_file);
    Settings settings;
    settings.addr = server->address();
    settings.scopes = "all";
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(settings);
    ASSERT_TRUE(channel.ok()) << channel.status();
    KxClients kx = kxClients(*channel);
    v1::Task task;
    grpc::Status s = callAndWait<&v1::TaskService::Stub::PrepareAsyncGetTask>(
        settings, kx.task.get(), v1::TaskRequest(), &task);
    EXPECT_EQ(s.error_code(), want) << rpcErrorText(s);
  }
}

}  // namespace
}  // namespace halvoro::mcp
