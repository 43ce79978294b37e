// Checks what the client offers in its TLS ClientHello, which no option of
// the gRPC credentials shows directly.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "internal/config/tls.h"
#include "internal/testutil/loopback.h"
#include "openssl/ssl.h"

namespace halvoro::config {
namespace {

// A TCP listener on 127.0.0.1 that reads the ClientHello of each connection,
// records the protocol versions offered, and drops the connection.
class HelloRecorder {
 public:
  HelloRecorder() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(ctx_, &HelloRecorder::onHello, this);
    thread_ = std::thread([this] { serve(); });
  }
  ~HelloRecorder() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends the accept loop
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  int port() const { return listener_.port(); }

  // The versions of the first ClientHello that `channel` sends, waiting up
  // to five seconds. Watching the channel's state is what drives its
  // connection attempts forward.
  std::vector<unsigned> firstHello(grpc::Channel* channel) {
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::seconds(5);
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    while (std::chrono::system_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (seen_) return versions_;
      }
      channel->WaitForStateChange(state, std::chrono::system_clock::now() +
                                             std::chrono::milliseconds(100));
      state = channel->GetState(/*try_to_connect=*/true);
    }
    return {};
  }

 private:
  static int onHello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<HelloRecorder*>(arg);
    const unsigned char* data = nullptr;
    size_t len = 0;
    std::vector<unsigned> versions;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data,
                                  &len) &&
        len >= 1) {
      for (size_t i = 1; i + 1 < len; i += 2)
        versions.push_back(data[i] << 8 | data[i + 1]);
    } else {
      versions.push_back(SSL_client_hello_get0_legacy_version(ssl));
    }
    {
      std::lock_guard lock(self->mu_);
      if (!self->seen_) self->versions_ = versions;
      self->seen_ = true;
    }
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }

  void serve() {
    for (;;) {
      const int conn = ::accept(listener_.fd(), nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      SSL_accept(ssl);
      SSL_free(ssl);
      ::close(conn);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  const testutil::LoopbackSocket listener_{/*listen=*/true};
  std::thread thread_;
  std::mutex mu_;
  bool seen_ = false;               // Guarded by mu_.
  std::vector<unsigned> versions_;  // Guarded by mu_.
};

TEST(ClientHelloTest, VerifyingFormOffersTLS12AndAbove) {
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds = Credentials(
      TLSConfig{.verify = true, .roots = std::nullopt, .min_version = kTLS12});
  ASSERT_TRUE(creds.ok()) << creds.status();
  HelloRecorder recorder;
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(recorder.port()), *creds);
  const std::vector<unsigned> versions = recorder.firstHello(channel.get());
  ASSERT_FALSE(versions.empty());
  for (unsigned v : versions) {
    // GREASE values aside, nothing below TLS 1.2 (0x0303) may be offered.
    if ((v & 0x0F0F) == 0x0A0A) continue;
    EXPECT_GE(v, kTLS12) << std::hex << v;
  }
  EXPECT_NE(std::find(versions.begin(), versions.end(), kTLS12),
            versions.end());
}

}  // namespace
}  // namespace halvoro::config
