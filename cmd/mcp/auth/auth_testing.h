#ifndef HALVORO_CMD_MCP_AUTH_AUTH_TESTING_H_
#define HALVORO_CMD_MCP_AUTH_AUTH_TESTING_H_

// Test helpers for the token checks: signing keys made by OpenSSL, a fake
// clock, and a small loopback HTTP(S) server.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/mcp/auth/clock.h"
#include "cmd/mcp/auth/outcome.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp::testing {

std::string base64Url(std::string_view bytes);

// A fresh key pair for one of "RS256", "PS256", "ES256", "EdDSA" (RSA
// 2048 bits, P-256, Ed25519), or an RSA key of other `rsa_bits`.
class TestKey {
 public:
  explicit TestKey(std::string alg, int rsa_bits = 2048);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::string& alg() const { return alg_; }
  // The public JWK, with "kid" when `kid` is not empty.
  nlohmann::json jwk(const std::string& kid) const;
  // A compact JWS over `header` (its "alg" is set to alg()) and `claims`.
  std::string sign(nlohmann::json header, const nlohmann::json& claims) const;
  // The signature of `input` with this key, as JWS carries it.
  std::string signature(std::string_view input) const;
  std::string publicPem() const;
  std::string privatePem() const;  // PKCS #8

 private:
  std::string pem(bool private_key) const;
  std::string alg_;
  void* pkey_ = nullptr;  // EVP_PKEY
};

// A JWK set of (kid, key) pairs.
std::string jwks(
    const std::vector<std::pair<std::string, const TestKey*>>& keys);

// A JWS whose header and signature the test writes itself (alg none, HS256).
std::string rawJws(const nlohmann::json& header, const nlohmann::json& claims,
                   std::string_view signature);

// A clock that moves only when told to.
class FakeClock {
 public:
  FakeClock();
  Clock clock() const;
  void advance(std::chrono::seconds by) { offset_->fetch_add(by.count()); }
  int64_t now() const;

 private:
  std::shared_ptr<std::atomic<int64_t>> offset_;
  std::chrono::steady_clock::time_point steady_start_;
  int64_t unix_start_ = 0;
};

// Runs a check and waits for its outcome (at most 20 s; then a failing
// outcome that says so).
CheckOutcome await(const std::function<void(CheckDone)>& check);

struct ServedRequest {
  std::string method{};
  std::string target{};
  std::string body{};
  std::string authorization{};
};

struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool hang = false;  // never answer; the connection stays open until stop()
  std::chrono::milliseconds delay{0};
};

// An HTTP/1.1 server on 127.0.0.1 and a free port, a thread per
// connection, one request per connection. With a certificate and key (PEM)
// it speaks TLS.
class TestServer {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;
  explicit TestServer(Handler handler, std::string cert_pem = "",
                      std::string key_pem = "");
  ~TestServer();

  std::string base() const;  // "http://127.0.0.1:<port>" (https with TLS)
  int port() const { return port_; }
  int requests(const std::string& target);  // served so far for that target
  void stop();  // closes the port; answers nothing more

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The fields of an application/x-www-form-urlencoded body.
std::map<std::string, std::string> formFields(std::string_view body);

// The credentials the endpoint's tests give it at the fake server.
inline constexpr char kEndpointClientId[] = "mcp-endpoint";
inline constexpr char kEndpointClientSecret[] = "endpoint-secret";

// An authorization server on a TestServer: metadata at the OAuth
// well-known path (or only at OpenID's, with `openid_only`), a JWK set the
// test changes at will, introspection answers from a function, and token
// exchange at its token endpoint: by default (until set otherwise) it
// checks the client's credentials (kEndpointClientId/Secret), the grant
// type, the subject token and its type and the audience, and issues
// "issued-<n>-for-<audience>" (Bearer, 300 s); otherwise 400 or 401 with an
// OAuth error.
class FakeAuthServer {
 public:
  explicit FakeAuthServer(bool openid_only = false, std::string path = "");

  std::string issuer() const;  // base() + path
  void setJwks(std::string jwks);
  void setIssuerInMetadata(std::string issuer);
  // Gets the form body and the Authorization header; answers the reply.
  void setIntrospection(std::function<Reply(const ServedRequest&)> answer);
  int jwksRequests() { return server_.requests(path_ + "/jwks"); }
  int introspections() { return server_.requests(path_ + "/introspect"); }
  void setTokenExchange(std::function<Reply(const ServedRequest&)> answer);
  // The token requests served so far, in order.
  std::vector<ServedRequest> tokenRequests();
  void stop() { server_.stop(); }

 private:
  Reply serve(const ServedRequest& request);

  std::string path_;
  bool openid_only_;
  std::mutex mu_;
  std::string jwks_;  // Guarded by mu_.
  std::string metadata_issuer_;
  std::function<Reply(const ServedRequest&)> introspection_;
  std::function<Reply(const ServedRequest&)> exchange_;
  std::vector<ServedRequest> token_requests_;  // Guarded by mu_.
  int issued_ = 0;                             // Guarded by mu_.
  TestServer server_;
};

}  // namespace halvoro::mcp::testing

#endif  // HALVORO_CMD_MCP_AUTH_AUTH_TESTING_H_
