// The HTTP endpoint as an OAuth resource server: the program against a fake
// authorization server of the test's own (metadata, keys, introspection on
// loopback) and the recording backend.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mcp/auth/auth_testing.h"
#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "tests/http_client.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using mcp::testing::FakeAuthServer;
using mcp::testing::Reply;
using mcp::testing::ServedRequest;
using mcp::testing::TestKey;
using nlohmann::json;

constexpr char kResource[] = "https://mcp.example/mcp";
constexpr char kBackend[] = "https://halvoro.example";
constexpr char kStatus[] = "AdminService/GetSystemStatus";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class HttpAuthTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
    as_.setJwks(mcp::testing::jwks({{"k1", &key_}}));
  }

  HttpServerProcess start(const std::string& mode,
                          std::vector<std::string> more = {},
                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"-insecure",
                                     "-addr",
                                     backend_->address(),
                                     "-http-auth",
                                     mode,
                                     "-auth-servers",
                                     as_.issuer(),
                                     "-http-public-url",
                                     kResource,
                                     "-auth-scope-prefix",
                                     "halvoro:",
                                     "-backend-audience",
                                     kBackend};
    args.insert(args.end(), more.begin(), more.end());
    // The endpoint's own credentials, for token exchange.
    env.emplace("HALVORO_AUTH_CLIENT_ID", mcp::testing::kEndpointClientId);
    env.emplace("HALVORO_AUTH_CLIENT_SECRET",
                mcp::testing::kEndpointClientSecret);
    return startHttpServer(std::move(args), std::move(env));
  }

  // A token for this endpoint, changed by `change`.
  std::string token(const json& change = json::object(),
                    const TestKey* key = nullptr, const char* kid = "k1") {
    json claims = {{"iss", as_.issuer()},
                   {"aud", kResource},
                   {"sub", "alice"},
                   {"exp", now() + 600},
                   {"scope", "halvoro:read"}};
    claims.merge_patch(change);
    return (key != nullptr ? *key : key_)
        .sign({{"typ", "at+jwt"}, {"kid", kid}}, claims);
  }

  std::unique_ptr<devbackend::Backend> backend_;
  FakeAuthServer as_;
  TestKey key_{"RS256"};
};

TEST_F(HttpAuthTest, JwtTokensAreCheckedBeforeAnythingIsForwarded) {
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  const TestKey other("RS256");
  const std::string valid = token();
  const struct {
    const char* name;
    std::string token;
    int status;
    std::string challenge;  // a part of WWW-Authenticate
  } kCases[] = {
      {"valid", valid, 200, ""},
      {"another audience", token({{"aud", "https://other.example/mcp"}}), 401,
       "error=\"invalid_token\""},
      {"expired", token({{"exp", now() - 3600}}), 401,
       "error=\"invalid_token\""},
      {"another issuer", token({{"iss", "https://evil.example"}}), 401,
       "error=\"invalid_token\""},
      {"signed by another key", token(json::object(), &other), 401,
       "error_description=\"signature does not verify\""},
      {"not a JWT", "opaque-token", 401, "error=\"invalid_token\""},
  };
  for (const auto& c_ : kCases) {
    SCOPED_TRACE(c_.name);
    HttpConnection fresh(s.port);
    HttpReply r = fresh.post(call(1, "status"), {bearer(c_.token)});
    EXPECT_EQ(r.status, c_.status) << r.body;
    if (!c_.challenge.empty()) {
      const std::string challenge = r.header("www-authenticate");
      EXPECT_NE(challenge.find(c_.challenge), std::string::npos) << challenge;
      EXPECT_NE(challenge.find("resource_metadata=\"https://mcp.example/"
                               ".well-known/oauth-protected-resource/mcp\""),
                std::string::npos)
          << challenge;
    }
  }
  // Only the valid token's call reached the backend, with a token issued
  // for the backend in exchange: the caller's went to the authorization
  // server alone.
  const std::vector<devbackend::Call> calls = backend_->CallsTo(kStatus);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"),
            std::string("Bearer issued-1-for-") + kBackend);
  const std::vector<ServedRequest> exchanges = as_.tokenRequests();
  ASSERT_EQ(exchanges.size(), 1u);
  std::map<std::string, std::string> form =
      mcp::testing::formFields(exchanges[0].body);
  EXPECT_EQ(form["subject_token"], valid);
  EXPECT_EQ(form["audience"], kBackend);
  EXPECT_EQ(form["scope"], "halvoro:read");

  // The metadata names the scopes; the log line names the caller.
  HttpReply prm = c.get("/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(prm.json()["scopes_supported"][0], "halvoro:read");
  EXPECT_EQ(prm.json()["scopes_supported"].back(), "halvoro:all");
  EXPECT_TRUE(s.process->waitForStderr("caller=alice"));
  const std::string metrics = c.get("/metrics").body;
  EXPECT_NE(
      metrics.find("halvoro_mcp_token_checks_total{outcome=\"invalid\"} 5"),
      std::string::npos)
      << metrics;
}

TEST_F(HttpAuthTest, AToolTheScopesDoNotAdmitGets403WithTheScopesThatWould) {
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  // read admits status, not the workflow tools.
  HttpReply r = c.post(call(1, "workflow_event"), {bearer(token())});
  EXPECT_EQ(r.status, 403) << r.body;
  const std::string challenge = r.header("www-authenticate");
  EXPECT_NE(challenge.find("error=\"insufficient_scope\""), std::string::npos)
      << challenge;
  EXPECT_NE(challenge.find("scope=\"halvoro:workflow halvoro:all\""),
            std::string::npos)
      << challenge;
  // tools/list still lists every tool.
  r = c.post(request(2, "tools/list"), {bearer(token())});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["result"]["tools"].size(), 42u);
  // Granted by name, or by all.
  for (const char* scope : {"halvoro:workflow", "halvoro:all"}) {
    r = c.post(call(3, "workflow_event"), {bearer(token({{"scope", scope}}))});
    EXPECT_EQ(r.status, 200) << scope << ": " << r.body;
  }
  // A scope without the prefix grants nothing.
  r = c.post(call(4, "workflow_event"), {bearer(token({{"scope", "all"}}))});
  EXPECT_EQ(r.status, 403);
}

TEST_F(HttpAuthTest, AnUnreachableAuthorizationServerIsNeverAPass) {
  as_.stop();
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  HttpReply r = c.post(call(1, "status"), {bearer(token())});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.header("retry-after"), "");
  EXPECT_TRUE(backend_->CallsTo(kStatus).empty());
}

TEST_F(HttpAuthTest, AWithdrawnKeyIsRefusedOnceTheKeysAge) {
  as_.setJwks(mcp::testing::jwks({{"k1", &key_}}), "max-age=3600");
  HttpServerProcess s = start("jwt", {"-auth-keys-max-age", "1s"});
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  EXPECT_EQ(c.post(call(1, "status"), {bearer(token())}).status, 200);
  // The server withdraws k1 and rotates in k2.
  const TestKey next("ES256");
  as_.setJwks(mcp::testing::jwks({{"k2", &next}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  HttpReply r = c.post(call(2, "status"), {bearer(token())});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_NE(r.header("www-authenticate").find("no key has the token's kid"),
            std::string::npos);
  HttpConnection d(s.port);
  r = d.post(call(3, "status"), {bearer(token(json::object(), &next, "k2"))});
  EXPECT_EQ(r.status, 200) << r.header("www-authenticate");
}

TEST_F(HttpAuthTest, OpaqueTokensAreIntrospectedWithTheEndpointsCredentials) {
  as_.setIntrospection([this](const ServedRequest& req) {
    Reply reply;
    const bool ours = req.authorization.starts_with("Basic ");
    const bool known = req.body.find("token=good") != std::string::npos;
    reply.body = json{{"active", ours && known}, {"aud", kResource},
                      {"iss", as_.issuer()},     {"sub", "bob"},
                      {"scope", "halvoro:read"}, {"exp", now() + 600}}
                     .dump();
    return reply;
  });
  HttpServerProcess s = start("introspect");
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  EXPECT_EQ(c.post(call(1, "status"), {bearer("good")}).status, 200);
  EXPECT_EQ(c.post(call(2, "status"), {bearer("good")}).status, 200);
  HttpConnection d(s.port);
  EXPECT_EQ(d.post(call(3, "status"), {bearer("bad")}).status, 401);
  // The answer for a token is kept: one question for the two calls.
  EXPECT_EQ(as_.introspections(), 2);
  EXPECT_TRUE(s.process->waitForStderr("caller=bob"));
}

// Each caller's token is exchanged once for one issued for the backend,
// kept for its life; exchanges of one token at once share one request; a
// refusal is 403 with the server's reason, an unreachable server 503.
TEST_F(HttpAuthTest, TheBackendGetsATokenOfItsOwn) {
  std::atomic<int> delay_ms{300};
  std::atomic<int> status{200};
  std::atomic<int> issued{0};
  as_.setTokenExchange([&](const ServedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    if (status != 200) {
      return Reply{.status = status,
                   .body = json{{"error", "invalid_target"},
                                {"error_description", "not for \"you\""}}
                               .dump()};
    }
    return Reply{.body = json{
                     {"access_token", "t" + std::to_string(++issued)},
                     {"token_type", "Bearer"},
                     {"expires_in",
                      600}}.dump()};
  });
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  const std::string alice = token();
  {
    HttpConnection a(s.port), b(s.port);
    a.sendRaw(postText(call(1, "status"), {bearer(alice)}));
    b.sendRaw(postText(call(2, "status"), {bearer(alice)}));
    EXPECT_EQ(a.read().status, 200);
    EXPECT_EQ(b.read().status, 200);
  }
  HttpConnection c(s.port);
  EXPECT_EQ(c.post(call(3, "status"), {bearer(alice)}).status, 200);
  EXPECT_EQ(as_.tokenRequests().size(), 1u);
  for (const devbackend::Call& call : backend_->CallsTo(kStatus))
    EXPECT_EQ(call.Header("authorization"), "Bearer t1");

  delay_ms = 0;
  status = 400;
  HttpReply r = HttpConnection(s.port).post(
      call(4, "status"), {bearer(token({{"sub", "mallory"}}))});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("invalid_target: not for ?you?"), std::string::npos)
      << r.body;
  status = 503;
  r = HttpConnection(s.port).post(call(5, "status"),
                                  {bearer(token({{"sub", "trent"}}))});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.header("retry-after"), "");
  EXPECT_EQ(backend_->CallsTo(kStatus).size(), 3u);
}

// -http-backend-token forward takes only tokens issued for both this
// endpoint and the backend, and passes those on.
TEST_F(HttpAuthTest, ForwardTakesOnlyTokensForBoth) {
  HttpServerProcess s = start("jwt", {"-http-backend-token", "forward"});
  ASSERT_NE(s.port, 0);
  HttpReply r =
      HttpConnection(s.port).post(call(1, "status"), {bearer(token())});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_NE(r.header("www-authenticate").find("error=\"invalid_token\""),
            std::string::npos);
  const std::string both = token({{"aud", {kResource, kBackend}}});
  r = HttpConnection(s.port).post(call(2, "status"), {bearer(both)});
  EXPECT_EQ(r.status, 200) << r.body;
  const std::vector<devbackend::Call> calls = backend_->CallsTo(kStatus);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer " + both);
  EXPECT_TRUE(as_.tokenRequests().empty());
}

TEST_F(HttpAuthTest, EachCallerHasAFairShareOfToolCalls) {
  HttpServerProcess s =
      start("jwt", {"-http-caller-rate", "1", "-http-caller-burst", "2"});
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  const std::string alice = token();
  EXPECT_EQ(c.post(call(1, "status"), {bearer(alice)}).status, 200);
  HttpReply r = c.post(call(2, "status"), {bearer(alice)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("ratelimit-policy"), "\"caller\";q=2;w=2");
  r = c.post(call(3, "status"), {bearer(alice)});
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_NE(r.header("retry-after"), "");
  EXPECT_NE(r.header("ratelimit").find("r=0"), std::string::npos)
      << r.header("ratelimit");
  // Another caller has a share of its own.
  EXPECT_EQ(
      c.post(call(4, "status"), {bearer(token({{"sub", "carol"}}))}).status,
      200);
  EXPECT_NE(c.get("/metrics").body.find("halvoro_mcp_rate_limited_total 1"),
            std::string::npos);

  // Tokens not checked: each token is a caller of its own.
  HttpServerProcess f = startHttpServer(
      {"-insecure", "-addr", backend_->address(), "-http-caller-rate", "1"});
  ASSERT_NE(f.port, 0);
  HttpConnection g(f.port);
  EXPECT_EQ(g.post(call(5, "status"), {bearer("x")}).status, 200);
  EXPECT_EQ(g.post(call(6, "status"), {bearer("x")}).status, 429);
  EXPECT_EQ(g.post(call(7, "status"), {bearer("y")}).status, 200);
}

TEST_F(HttpAuthTest, SettingsThatCannotWorkStopTheStart) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } kCases[] = {
      {{"-http-auth", "jwt"}, "-http-auth jwt needs -http-public-url"},
      {{"-http-auth", "sometimes"}, "must be forward, jwt or introspect"},
      {{"-http-auth", "jwt", "-auth-servers", as_.issuer(), "-http-public-url",
        kResource, "-backend-audience", kBackend, "-auth-keys-max-age", "0s"},
       "invalid value \"0s\" for -auth-keys-max-age: must be at least 1s"},
      // introspect needs the endpoint's own credentials.
      {{"-http-auth", "introspect", "-auth-servers", as_.issuer(),
        "-http-public-url", kResource, "-backend-audience", kBackend},
       "-http-auth introspect: "},
      // No silent passthrough: the backend's audience must be named ...
      {{"-http-auth", "jwt", "-auth-servers", as_.issuer(), "-http-public-url",
        kResource},
       "-http-auth jwt needs -backend-audience (the Halvoro server's resource "
       "identifier): with -http-backend-token exchange (the default)"},
      {{"-http-auth", "jwt", "-auth-servers", as_.issuer(), "-http-public-url",
        kResource, "-http-backend-token", "forward"},
       "with forward, only tokens whose aud names both"},
      {{"-http-backend-token", "sometimes"}, "must be exchange or forward"},
      // ... and exchanging takes the endpoint's credentials.
      {{"-http-auth", "jwt", "-auth-servers", as_.issuer(), "-http-public-url",
        kResource, "-backend-audience", kBackend},
       "token exchange needs a client id and secret"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {"-insecure", "-addr", backend_->address(),
                                     "-http", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = McpProcess::Start(mcpBinary(), {.args = args});
    EXPECT_EQ(p->wait(), 2);
    EXPECT_NE(p->stderrText().find(c.says), std::string::npos)
        << p->stderrText();
  }
}

}  // namespace
}  // namespace halvoro::test
