#include "cmd/mcp/auth/auth_testing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>

#include "boost/asio.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"

namespace halvoro::mcp::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// The caller owns the key returned. rsa_bits counts for the two RSA algorithms alone; a name not
// listed here leaves key null and ends in the same exception as a failed generation.
EVP_PKEY* generate(const std::string& alg, int rsa_bits) {
  EVP_PKEY* key = nullptr;
  if (alg == "RS256" || alg == "PS256") {
    key = EVP_RSA_gen(static_cast<unsigned>(rsa_bits));
  } else if (alg == "ES256") {
    key = EVP_EC_gen("P-256");
  } else if (alg == "EdDSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  if (!key) throw std::runtime_error("cannot make a key for " + alg);
  return key;
}

// The big-endian bytes of the key's number `name`, at least `width` of
// them: an EC coordinate keeps its leading zeros, as a JWK must give it.
std::string bnBytes(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  // The larger of the two sizes, because BN_bn2binpad fails if the number does not fit. With width
  // 32, a coordinate of 31 significant bytes comes out as 32 with a zero in front; with width 0,
  // an RSA number keeps its natural length.
  std::string out(static_cast<size_t>(std::max(BN_num_bytes(bn), width)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()),
               static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

}  // namespace

// Base64 with the URL alphabet and no padding, as JWS and JWK need it: the standard encoding is
// made first, then its padding cut and two characters swapped. Empty input gives an empty string.
std::string base64Url(std::string_view bytes) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. Two bytes need 4 * ((2 + 2) / 3) + 1 = 5; the resize to n = 4 then
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// generate reads alg_, since alg has been moved from by then; alg_ must therefore stay declared
// before pkey_ in the class.
TestKey::TestKey(std::string alg, int rsa_bits)
    : alg_(std::move(alg)), pkey_(generate(alg_, rsa_bits)) {}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// The public half as a JWK, its members chosen by the key type. An empty kid leaves that member
// out, for sets whose keys carry no id.
json TestKey::jwk(const std::string& kid) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  json out;
  if (alg_ == "RS256" || alg_ == "PS256") {
    out = {{"kty", "RSA"},
           {"n", base64Url(bnBytes(key, OSSL_PKEY_PARAM_RSA_N))},
           {"e", base64Url(bnBytes(key, OSSL_PKEY_PARAM_RSA_E))}};
  } else if (alg_ == "ES256") {
    out = {{"kty", "EC"},
           {"crv", "P-256"},
           {"x", base64Url(bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
           {"y", base64Url(bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
  } else {
    // An Ed25519 public key is 32 raw bytes, so it is read directly rather than as a big number.
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    out = {
        {"kty", "OKP"},
        {"crv", "Ed25519"},
        {"x", base64Url(std::string_view(reinterpret_cast<char*>(raw), size))}};
  }
  if (!kid.empty()) out["kid"] = kid;
  return out;
}

// Signs input with the digest and padding that alg_ calls for and returns the raw signature bytes
// in the form JWS uses, not yet base64url.
std::string TestKey::signature(std::string_view input) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, so OpenSSL wants no digest named for it. pctx belongs to ctx and
  // is freed with it.
  EVP_DigestSignInit(ctx, &pctx, alg_ == "EdDSA" ? nullptr : EVP_sha256(),
                     nullptr, key);
  if (alg_ == "PS256") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // PS256 fixes the salt at the digest's length, 32 bytes for SHA-256; OpenSSL's default when
    // signing is a longer one.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // The first call, with no buffer, yields the largest size the signature can take. A DER-encoded
  // ECDSA signature is often shorter, hence the second resize after signing.
  EVP_DigestSign(ctx, nullptr, &size, in, input.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, in,
                 input.size());
  sig.resize(size);
  EVP_MD_CTX_free(ctx);
  if (alg_ != "ES256") return sig;
  // DER to JWS's fixed-width r and s.
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG moves the pointer it is given, which is why der is a variable apart from sig.
  ECDSA_SIG* parsed =
      d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
  // Each number is padded to 32 bytes, so r fills bytes 0 to 31 and s bytes 32 to 63, even where
  // DER stored them shorter.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed),
               reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed),
               reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(parsed);
  return raw;
}

// Sets alg to the key's own, replacing what the caller's header says; a token with a mismatched
// alg has to be put together with rawJws. The signature covers the encoded header and claims with
// the dot between them.
std::string TestKey::sign(json header, const json& claims) const {
  header["alg"] = alg_;
  const std::string input =
      base64Url(header.dump()) + "." + base64Url(claims.dump());
  return input + "." + base64Url(signature(input));
}

std::string TestKey::publicPem() const { return pem(false); }

std::string TestKey::privatePem() const { return pem(true); }

std::string TestKey::pem(bool private_key) const {
  BIO* bio = BIO_new(BIO_s_mem());
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  if (private_key) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// Keys go in as given, in order and with repeated ids kept, so a set with duplicate or absent ids
// can be made.
std::string jwks(
    const std::vector<std::pair<std::string, const TestKey*>>& keys) {
  json set = {{"keys", json::array()}};
  for (const auto& [kid, key] : keys) set["keys"].push_back(key->jwk(kid));
  return set.dump();
}

// Takes header and signature as they are, with no key involved, so a token can carry an alg or
// signature that does not match its content.
std::string rawJws(const json& header, const json& claims,
                   std::string_view signature) {
  return base64Url(header.dump()) + "." + base64Url(claims.dump()) + "." +
         base64Url(signature);
}

// The start times are read once; from then on time stands still except for changes to offset_.
FakeClock::FakeClock()
    : offset_(std::make_shared<std::atomic<int64_t>>(0)),
      steady_start_(std::chrono::steady_clock::now()),
      unix_start_(Clock{}.unix_seconds()) {}

// Both functions add the same offset, so with 60 in it wall and steady time are each 60 seconds
// past their start. They hold offset_ by shared pointer, so the Clock may outlive this object and
// still follows later changes.
Clock FakeClock::clock() const {
  return Clock{
      .unix_seconds = [o = offset_, u = unix_start_] { return u + o->load(); },
      .steady =
          [o = offset_, s = steady_start_] {
            return s + std::chrono::seconds(o->load());
          }};
}

int64_t FakeClock::now() const { return unix_start_ + offset_->load(); }

// Blocks the calling thread until check calls its callback, for at most 20 seconds. The callback
// may be called once at most, since a second set_value throws.
CheckOutcome await(const std::function<void(CheckDone)>& check) {
  // Shared with the callback, which may still come after the wait was given up and must find the
  // promise alive.
  auto promise = std::make_shared<std::promise<CheckOutcome>>();
  std::future<CheckOutcome> future = promise->get_future();
  check([promise](CheckOutcome outcome) {
    promise->set_value(std::move(outcome));
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return CheckOutcome::unavailable("the test gave up waiting");
  }
  return future.get();
}

// One thread accepts, and each connection gets a thread of its own that serves a single request
// with blocking calls. The handler can therefore run on several threads at once and must guard its
// own state.
struct TestServer::Impl {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread accepting;
  std::mutex mu;
  std::condition_variable stopping;
  bool stopped = false;  // Guarded by mu, like the two below.
  std::vector<std::thread> connections;
  std::map<std::string, int> counts;

  template <typename Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    ServedRequest served{
        .method = std::string(request.method_string()),
        .target = std::string(request.target()),
        .body = request.body(),
        .authorization = std::string(request[http::field::authorization])};
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counted by path without the query: "/jwks?a=1" counts as "/jwks". Counting comes before
      // the handler, so requests left hanging are included.
      ++counts[served.target.substr(0, served.target.find('?'))];
    }
    Reply reply = handler(served);
    if (reply.hang) {
      // Keeps the connection open without an answer until stop() is called, so the client sees a
      // server that accepts and stays silent.
      std::unique_lock<std::mutex> lock(mu);
      stopping.wait(lock, [&] { return stopped; });
      return;
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    http::response<http::string_body> response(
        static_cast<http::status>(reply.status), 11);
    response.set(http::field::content_type, "application/json");
    // Set after the content type, so a reply can replace it with a header of its own.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    http::write(stream, response, ec);
  }

  void serve(tcp::socket socket) {
    if (!tls) {
      exchange(socket);
    } else {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
      stream.lowest_layer().close(ec);
      return;
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// An empty cert_pem means plain HTTP. The handler and TLS context must be in place before the
// accepting thread starts, as connections read them without a lock.
TestServer::TestServer(Handler handler, std::string cert_pem,
                       std::string key_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (!cert_pem.empty()) {
    impl_->tls =
        std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert_pem));
    impl_->tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after binding; servers in parallel
  // tests do not collide.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accepting = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->ioc);
      impl->acceptor.accept(socket, ec);
      std::lock_guard<std::mutex> lock(impl->mu);
      // Tested before ec, so that the connection stop() makes to wake the accept ends the loop
      // rather than being served.
      if (impl->stopped) return;
      if (ec) continue;
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable {
        impl->serve(std::move(s));
      });
    }
  });
}

TestServer::~TestServer() { stop(); }

// Safe to repeat from the destructor: a later call finds stopped set and returns. It waits for
// running exchanges, including a reply's delay.
void TestServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();
  // Wakes the blocking accept with a connection of its own.
  {
    asio::io_context ioc;
    tcp::socket poke(ioc);
    beast::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // The accepting thread is joined first because it alone adds to connections; after that the list
  // can be walked without mu. Holding mu here would block the threads that need it to finish.
  impl_->accepting.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (std::thread& t : impl_->connections) t.join();
}

std::string TestServer::base() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

int TestServer::requests(const std::string& target) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A target not yet requested gives 0. Ask by path alone, since counts has no entries with a
  // query.
  return impl_->counts[target];
}

// Splits at '&' and '=' before decoding, so encoded separators stay inside their value:
// "a=1%262&b=x+y" gives a = "1&2" and b = "x y". A field without '=' gets an empty value, and the
// last of repeated names wins.
std::map<std::string, std::string> formFields(std::string_view body) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out.push_back(' ');
      } else if (in[i] == '%' && i + 2 < in.size()) {
        out.push_back(static_cast<char>(
            std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(in[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? "" : body.substr(amp + 1);
  }
  return fields;
}

// server_ can call serve from another thread as soon as it is built, so the members serve uses
// must be declared before it.
FakeAuthServer::FakeAuthServer(bool openid_only, std::string path)
    : path_(std::move(path)),
      openid_only_(openid_only),
      server_([this](const ServedRequest& r) { return serve(r); }) {}

std::string FakeAuthServer::issuer() const { return server_.base() + path_; }

void FakeAuthServer::setJwks(std::string jwks) {
  std::lock_guard<std::mutex> lock(mu_);
  jwks_ = std::move(jwks);
}

// Makes the metadata name another issuer than the one it is served under; an empty string brings
// back the real one.
void FakeAuthServer::setIssuerInMetadata(std::string issuer) {
  std::lock_guard<std::mutex> lock(mu_);
  metadata_issuer_ = std::move(issuer);
}

// Without a function set, the introspection path answers 404 although the metadata still lists it.
void FakeAuthServer::setIntrospection(
    std::function<Reply(const ServedRequest&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  introspection_ = std::move(answer);
}

// Replaces the built-in token exchange, client check included; an empty function brings it back.
void FakeAuthServer::setTokenExchange(
    std::function<Reply(const ServedRequest&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  exchange_ = std::move(answer);
}

std::vector<ServedRequest> FakeAuthServer::tokenRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return token_requests_;
}

namespace {

Reply oauthError(int status, const std::string& error,
                 const std::string& description) {
  return Reply{
      .status = status,
      .body =
          json{{"error", error}, {"error_description", description}}.dump()};
}

}  // namespace

// Runs on connection threads with mu_ held, so the setters can change answers between requests.
// issuer() takes no lock and may be called here.
Reply FakeAuthServer::serve(const ServedRequest& request) {
  std::unique_lock<std::mutex> lock(mu_);
  // The path goes after the well-known part for OAuth metadata but before it for OpenID: with path
  // "/t", "/.well-known/oauth-authorization-server/t" and "/t/.well-known/openid-configuration".
  const std::string oauth = "/.well-known/oauth-authorization-server" + path_;
  const std::string openid = path_ + "/.well-known/openid-configuration";
  if ((request.target == oauth && !openid_only_) || request.target == openid) {
    json metadata = {
        {"issuer", metadata_issuer_.empty() ? issuer() : metadata_issuer_},
        {"jwks_uri", issuer() + "/jwks"},
        {"introspection_endpoint", issuer() + "/introspect"},
        {"token_endpoint", issuer() + "/token"}};
    return Reply{.body = metadata.dump()};
  }
  if (request.target == path_ + "/token" && request.method == "POST") {
    // Recorded before any check, so tokenRequests() also shows the refused ones.
    token_requests_.push_back(request);
    if (exchange_) {
      // Copied and called without mu_, so the function may block or use the setters, and replacing
      // it meanwhile does not destroy the one running.
      auto answer = exchange_;
      lock.unlock();
      return answer(request);
    }
    const std::string basic = request.authorization.substr(0, 6) == "Basic "
                                  ? request.authorization.substr(6)
                                  : "";
    std::string credentials(basic.size(), '\0');
    // Malformed base64 gives -1, which leaves the credentials empty and ends in the 401 below.
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(credentials.data()),
                        reinterpret_cast<const unsigned char*>(basic.data()),
                        static_cast<int>(basic.size()));
    // EVP_DecodeBlock counts the padding's zero bytes in.
    credentials.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!credentials.empty() && credentials.back() == '\0')
      credentials.pop_back();
    if (credentials !=
        std::string(kEndpointClientId) + ":" + kEndpointClientSecret) {
      return oauthError(401, "invalid_client", "unknown client");
    }
    std::map<std::string, std::string> form = formFields(request.body);
    const std::string access = "urn:ietf:params:oauth:token-type:access_token";
    if (form["grant_type"] !=
            "urn:ietf:params:oauth:grant-type:token-exchange" ||
        form["subject_token_type"] != access ||
        form["requested_token_type"] != access) {
      return oauthError(400, "unsupported_grant_type", "not a token exchange");
    }
    if (form["subject_token"].empty()) {
      return oauthError(400, "invalid_request", "no subject token");
    }
    // The target must be named both ways, as audience and as resource, with the same value.
    if (form["audience"].empty() || form["audience"] != form["resource"]) {
      return oauthError(400, "invalid_target", "no audience");
    }
    // The number makes each issued token distinct, so a test can tell a cached token from a new
    // one; the audience shows whom it was issued for.
    const std::string issued =
        "issued-" + std::to_string(++issued_) + "-for-" + form["audience"];
    return Reply{.body = json{
                     {"access_token", issued},
                     {"issued_token_type", access},
                     {"token_type", "Bearer"},
                     {"expires_in",
                      300}}.dump()};
  }
  if (request.target == path_ + "/jwks") return Reply{.body = jwks_};
  if (request.target == path_ + "/introspect" && request.method == "POST" &&
      introspection_) {
    auto answer = introspection_;
    lock.unlock();
    return answer(request);
  }
  return Reply{.status = 404, .body = "{}"};
}

}  // namespace halvoro::mcp::testing
