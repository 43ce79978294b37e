// The token checks against a real authorization server: a throw-away
// glewlwyd on a free loopback port with a SQLite database of its own,
// set up through its admin API with an OpenID Connect plugin instance, a
// scope and a client, then asked for client-credentials tokens for this
// endpoint's resource. Skipped when glewlwyd is not installed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "boost/asio.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "cmd/mcp/auth/auth_testing.h"
#include "cmd/mcp/auth/fetch.h"
#include "cmd/mcp/auth/verifier.h"
#include "gtest/gtest.h"

extern char** environ;

namespace halvoro::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Kind = CheckOutcome::Kind;

const char kProgram[] = "/usr/bin/glewlwyd";
const char kSchema[] = "/usr/share/doc/glewlwyd/database/init.sqlite3.sql.gz";
const char kSqlite[] = "/usr/bin/sqlite3";
const char kConfig[] = "/etc/glewlwyd/glewlwyd.conf";
const char kResource[] = "https://mcp.example/mcp";
const char kAgentSecret[] = "agent-secret-0123456789";

int freePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

struct Answer {
  int status = 0;
  std::string body{};
  std::string cookie{};
};

// One blocking exchange with the server under test.
Answer call(int port, http::verb method, const std::string& target,
            const std::string& body, const std::string& content_type,
            const std::string& cookie = "",
            const std::string& authorization = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!content_type.empty())
    request.set(http::field::content_type, content_type);
  if (!cookie.empty()) request.set(http::field::cookie, cookie);
  if (!authorization.empty())
    request.set(http::field::authorization, authorization);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return {};
  std::string set_cookie(response[http::field::set_cookie]);
  return {.status = static_cast<int>(response.result_int()),
          .body = response.body(),
          .cookie = set_cookie.substr(0, set_cookie.find(';'))};
}

class GlewlwydTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!installed()) return;
    char dir_template[] = "/tmp/halvoro-glewlwyd-XXXXXX";
    dir_ = mkdtemp(dir_template);
    const std::string db = dir_ + "/g.db";
    const std::string load =
        "zcat " + std::string(kSchema) + " | " + kSqlite + " " + db;
    if (std::system(load.c_str()) != 0) return;

    port_ = freePort();
    std::ifstream in(kConfig);
    std::ofstream out(dir_ + "/g.conf");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("port=", 0) == 0) {
        line = "port=" + std::to_string(port_);
      } else if (line.rfind("external_url=", 0) == 0) {
        line = "external_url=\"" + base() + "\"";
      } else if (line.rfind("#bind_address=", 0) == 0) {
        line = "bind_address=\"127.0.0.1\"";
      } else if (line.rfind("log_mode=", 0) == 0) {
        line = "log_mode=\"console\"";
      } else if (line.find("@include") == 0 &&
                 line.find("glewlwyd-db.conf") != line.npos) {
        line = "database = { type = \"sqlite3\" path = \"" + db + "\" }";
      }
      out << line << "\n";
    }
    out.close();

    const std::string config = "--config-file=" + dir_ + "/g.conf";
    const std::string log = dir_ + "/glewlwyd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                     O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(kProgram),
                    const_cast<char*>(config.c_str()), nullptr};
    if (posix_spawn(&pid_, kProgram, &actions, nullptr, argv, environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ == 0) return;
    for (int i = 0; i < 100; ++i) {
      if (call(port_, http::verb::get, "/api/oidc/", "", "").status != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = configure();
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!installed()) GTEST_SKIP() << "glewlwyd or sqlite3 is not installed";
    ASSERT_TRUE(ready_) << "glewlwyd did not come up; its log:\n" << readLog();
  }

  static bool installed() {
    return access(kProgram, X_OK) == 0 && access(kSqlite, X_OK) == 0 &&
           access(kSchema, R_OK) == 0 && access(kConfig, R_OK) == 0;
  }

  static std::string base() {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  static std::string issuer() { return base() + "/api/oidc"; }

  static std::string readLog() {
    std::ifstream in(dir_ + "/glewlwyd.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The plugin instance signs with an RSA key made here; the agent gets
  // tokens by client credentials. glewlwyd lets a client introspect only
  // the tokens issued to it (its "target client" rule), so the endpoint
  // introspects with the agent's credentials here.
  static bool configure() {
    const Answer login = call(port_, http::verb::post, "/api/auth/",
                              R"({"username":"admin","password":"password"})",
                              "application/json");
    if (login.status != 200 || login.cookie.empty()) return false;
    auto admin = [&](const std::string& target, const json& body) {
      const Answer a = call(port_, http::verb::post, target, body.dump(),
                            "application/json", login.cookie);
      if (a.status != 200)
        ADD_FAILURE() << target << ": " << a.status << " " << a.body;
      return a.status == 200;
    };
    testing::TestKey key("RS256");
    const json plugin = {
        {"module", "oidc"},
        {"name", "oidc"},
        {"display_name", "OpenID Connect"},
        {"parameters",
         {{"iss", issuer()},
          {"jwt-type", "rsa"},
          {"jwt-key-size", "256"},
          {"key", key.privatePem()},
          {"cert", key.publicPem()},
          {"access-token-duration", 3600},
          {"refresh-token-duration", 1209600},
          {"code-duration", 600},
          {"auth-type-client-enabled", true},
          {"auth-type-code-enabled", false},
          {"auth-type-token-enabled", false},
          {"auth-type-id-token-enabled", false},
          {"auth-type-none-enabled", false},
          {"auth-type-password-enabled", false},
          {"auth-type-refresh-enabled", false},
          {"allowed-scope", {"openid", "halvoro:read"}},
          {"subject-type", "public"},
          {"jwks-show", true},
          {"allow-non-oidc", true},
          {"introspection-revocation-allowed", true},
          {"introspection-revocation-allow-target-client", true},
          {"introspection-revocation-auth-scope", json::array()},
          {"resource-allowed", true},
          {"resource-scope", {{"halvoro:read", {kResource}}}},
          {"resource-client-property", ""},
          {"resource-scope-and-client-property", false},
          {"scope", json::array()},
          {"additional-parameters", json::array()},
          {"claims", json::array()}}}};
    auto client = [](const std::string& id, const std::string& secret) {
      return json{{"client_id", id},
                  {"name", id},
                  {"confidential", true},
                  {"enabled", true},
                  {"client_secret", secret},
                  {"token_endpoint_auth_method", {"client_secret_basic"}},
                  {"authorization_type", {"client_credentials"}},
                  {"scope", {"halvoro:read"}},
                  {"redirect_uri", json::array()}};
    };
    return admin("/api/mod/plugin/", plugin) &&
           admin("/api/scope/", {{"name", "halvoro:read"},
                                 {"display_name", "read"},
                                 {"description", "read"},
                                 {"password_required", false},
                                 {"scheme", json::object()}}) &&
           admin("/api/client/", client("agent", kAgentSecret));
  }

  // A client-credentials token for `resource`, or "" with a failure.
  // Asked for with the client's own library, as an agent would.
  static std::string token(const std::string& resource) {
    auto fetcher = Fetcher::Create("");
    if (!fetcher.ok()) return "";
    std::promise<FetchResult> answer;
    (*fetcher)->postForm(issuer() + "/token",
                         formEncode({{"grant_type", "client_credentials"},
                                     {"scope", "halvoro:read"},
                                     {"resource", resource}}),
                         "agent", kAgentSecret, [&](FetchResult r) {
                           answer.set_value(std::move(r));
                         });
    const FetchResult got = answer.get_future().get();
    json doc = json::parse(got.body, nullptr, false);
    if (got.status != 200 || !doc.is_object() ||
        !doc["access_token"].is_string()) {
      ADD_FAILURE() << "token: " << got.status << " " << got.error << got.body;
      return "";
    }
    return doc["access_token"].get<std::string>();
  }

  static std::unique_ptr<Verifier> verifier(
      AuthMode mode, const std::string& resource = kResource) {
    auto v = Verifier::Create({.mode = mode,
                               .authorization_servers = {issuer()},
                               .resource = resource,
                               .client_id = "agent",
                               .client_secret = kAgentSecret,
                               .backend_token = BackendToken::kForward,
                               .backend_audience = resource});
    EXPECT_TRUE(v.ok()) << v.status();
    return v.ok() ? *std::move(v) : nullptr;
  }

  static CheckOutcome check(Verifier& v, const std::string& t) {
    return testing::await([&](CheckDone done) { v.check(t, std::move(done)); });
  }

  static inline std::string dir_;
  static inline int port_ = 0;
  static inline pid_t pid_ = 0;
  static inline bool ready_ = false;
};

TEST_F(GlewlwydTest, JwtModeTakesItsTokensForThisResourceOnly) {
  const std::string t = token(kResource);
  ASSERT_FALSE(t.empty());
  auto v = verifier(AuthMode::kJwt);
  CheckOutcome outcome = check(*v, t);
  ASSERT_EQ(outcome.kind, Kind::kValid) << outcome.description;
  EXPECT_EQ(outcome.facts.client_id, "agent");
  EXPECT_EQ(outcome.facts.issuer, issuer());
  EXPECT_EQ(outcome.facts.scopes, std::vector<std::string>{"halvoro:read"});
  EXPECT_GT(outcome.facts.expires_at, 0);

  auto elsewhere = verifier(AuthMode::kJwt, "https://other.example/mcp");
  EXPECT_EQ(check(*elsewhere, t).description,
            "token is meant for another audience");
  std::string forged = t;
  forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(check(*v, forged).description, "signature does not verify");
}

TEST_F(GlewlwydTest, IntrospectModeAsksTheServer) {
  const std::string t = token(kResource);
  ASSERT_FALSE(t.empty());
  auto v = verifier(AuthMode::kIntrospect);
  CheckOutcome outcome = check(*v, t);
  ASSERT_EQ(outcome.kind, Kind::kValid) << outcome.description << "\n"
                                        << readLog();
  EXPECT_EQ(outcome.facts.client_id, "agent");
  EXPECT_EQ(outcome.facts.scopes, std::vector<std::string>{"halvoro:read"});

  CheckOutcome junk = check(*v, "not-a-token-it-issued");
  EXPECT_EQ(junk.kind, Kind::kInvalid) << junk.description;
  auto elsewhere = verifier(AuthMode::kIntrospect, "https://other.example/mcp");
  EXPECT_EQ(check(*elsewhere, t).description,
            "token is meant for another audience");
}

}  // namespace
}  // namespace halvoro::mcp
