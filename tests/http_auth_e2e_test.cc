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

// The address clients know the endpoint by, and the aud of a default token. Nothing connects to
// it: the tests reach the program on loopback at s.port, and the name only comes back in
// challenges and metadata paths.
constexpr char kResource[] = "https://mcp.example/mcp";
// The audience asked for in a token exchange. It is an identifier only; calls go to
// backend_->address().
constexpr char kBackend[] = "https://halvoro.example";
// The backend method the status tool ends in. Counting calls to it shows whether a request got
// past the token checks.
constexpr char kStatus[] = "AdminService/GetSystemStatus";

// Whole seconds since the epoch, the unit a JWT's exp claim is written in.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives each test a recording backend, an authorization server and a signing key of its own, so
// counts of calls, exchanges and introspections start from zero. start() runs the program against
// both servers, and token() signs what a client would present. The program's processes are locals
// of the tests, so they are gone before the servers they talk to.
class HttpAuthTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside the helper leaves only the helper. The wrapper turns it into a failed
    // SetUp, and the test body, which dereferences backend_, is then not run.
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
    // The kid published here must match the default kid in token(), or every token would be
    // refused for want of a key.
    as_.setJwks(mcp::testing::jwks({{"k1", &key_}}));
  }

  // Starts the program with the settings a working endpoint needs, followed by the test's own
  // flags and environment. Tests of missing settings can't use it, as it would supply what they
  // leave out.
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
    // emplace leaves an entry that is already there, so a test can pass credentials of its own in
    // env and they win over these.
    env.emplace("HALVORO_AUTH_CLIENT_SECRET",
                mcp::testing::kEndpointClientSecret);
    return startHttpServer(std::move(args), std::move(env));
  }

  // A token for this endpoint, changed by `change`.
  std::string token(const json& change = json::object(),
                    const TestKey* key = nullptr, const char* kid = "k1") {
    // A token that passes: ten minutes to live, this endpoint as audience, and the read scope
    // alone, so that tools which write are refused unless a test adds a scope.
    json claims = {{"iss", as_.issuer()},
                   {"aud", kResource},
                   {"sub", "alice"},
                   {"exp", now() + 600},
                   {"scope", "halvoro:read"}};
    // A merge patch replaces the named claims and keeps the rest; a null would remove a claim, and
    // an array replaces the old value whole. So {"scope": "all"} changes the scope and leaves iss,
    // aud, sub and exp as they were.
    claims.merge_patch(change);
    // The kid is set apart from the key, so a test can sign with a foreign key under "k1". The
    // program then finds a key and fails on the signature, not on an unknown kid.
    return (key != nullptr ? *key : key_)
        .sign({{"typ", "at+jwt"}, {"kid", kid}}, claims);
  }

  std::unique_ptr<devbackend::Backend> backend_;
  FakeAuthServer as_;
  TestKey key_{"RS256"};
};

// One valid token and five that each fail for a different reason. The counts after the loop depend
// on that split, so a new row changes them too.
TEST_F(HttpAuthTest, JwtTokensAreCheckedBeforeAnythingIsForwarded) {
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  // Kept for the GET requests after the loop; the token cases use connections of their own because
  // a refusal may close the one it came on.
  HttpConnection c(s.port);
  const TestKey other("RS256");
  // Made once and kept, because the exchange below must carry this very string; a second token()
  // call could differ in its exp.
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
      // The URL is built from -http-public-url, with the well-known part put before its path: /mcp
      // becomes /.well-known/oauth-protected-resource/mcp.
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
  // The fake server's default answer names the running number of the exchange and the audience
  // asked for, so this one string shows that it was the first exchange and that it was for the
  // backend.
  EXPECT_EQ(calls[0].Header("authorization"),
            std::string("Bearer issued-1-for-") + kBackend);
  const std::vector<ServedRequest> exchanges = as_.tokenRequests();
  ASSERT_EQ(exchanges.size(), 1u);
  // Not const, because operator[] is used on it: a field the program did not send reads as an
  // empty string and fails its comparison.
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
  // Five is the number of refused rows above. The metadata and metrics requests carry no token and
  // add nothing.
  EXPECT_NE(
      metrics.find("halvoro_mcp_token_checks_total{outcome=\"invalid\"} 5"),
      std::string::npos)
      << metrics;
}

// Follows the scope hint in the challenge: what a client is told with no token, what it is told
// when its token falls short, and whether adding just that scope is enough.
TEST_F(HttpAuthTest, ClientsAreToldToStartSmallAndAddOneScopeAtATime) {
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  // A refusal before the body is read closes the connection: each request
  // has one of its own.
  auto post = [&](const std::string& body,
                  const std::vector<std::string>& extra) {
    return HttpConnection(s.port).post(body, extra);
  };
  // Without a token: the read-only tools first.
  HttpReply r = post(call(1, "status"), {});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.header("www-authenticate").find("scope=\"halvoro:read\""),
            std::string::npos)
      << r.header("www-authenticate");
  // A tool beyond the token's scopes: the one scope that admits it and
  // lets the caller do least else, never every scope that would.
  const struct {
    const char* tool;
    const char* scope;
  } kCases[] = {
      {"workflow_event", "halvoro:workflow"},
      // tasks adds one other write (task_move), write three.
      {"task_create", "halvoro:tasks"},
      {"pr_create", "halvoro:git"},
      {"message_send", "halvoro:messages"},
      {"memory_set", "halvoro:memory"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.tool);
    r = post(call(2, k.tool), {bearer(token())});
    EXPECT_EQ(r.status, 403) << r.body;
    const std::string challenge = r.header("www-authenticate");
    EXPECT_NE(challenge.find("error=\"insufficient_scope\""), std::string::npos)
        << challenge;
    // The closing quote comes right after the name, so a challenge listing a second scope would
    // not match.
    EXPECT_NE(challenge.find(std::string("scope=\"") + k.scope + "\""),
              std::string::npos)
        << challenge;
    // With that scope added, the call goes through.
    r = post(
        call(3, k.tool),
        {bearer(token({{"scope", std::string("halvoro:read ") + k.scope}}))});
    // Only admission is tested. The call names a tool and nothing else, so what the tool makes of
    // it is left open, and any status but 403 will do.
    EXPECT_NE(r.status, 403) << r.body;
  }
  // tools/list still lists every tool.
  r = post(request(4, "tools/list"), {bearer(token())});
  EXPECT_EQ(r.status, 200);
  // The token holds only the read scope, yet the full list is expected. The number is exact and
  // changes whenever a tool is added or removed.
  EXPECT_EQ(r.json()["result"]["tools"].size(), 42u);
  // Any scope that admits the tool will do, and all; a scope without the
  // prefix grants nothing.
  for (const char* scope : {"halvoro:write", "halvoro:all"}) {
    // The token holds this scope alone, without halvoro:read, so the scope has to admit the tool
    // by itself.
    r = post(call(5, "task_create"), {bearer(token({{"scope", scope}}))});
    EXPECT_NE(r.status, 403) << scope << ": " << r.body;
  }
  r = post(call(6, "workflow_event"), {bearer(token({{"scope", "all"}}))});
  // 403 and not 401: the token itself is valid, it merely grants nothing here, since "all" lacks
  // the halvoro: prefix.
  EXPECT_EQ(r.status, 403);

  // Default scopes of the operator's choosing.
  HttpServerProcess d =
      start("jwt", {}, {{"HALVORO_AUTH_DEFAULT_SCOPES", "tasks, git"}});
  ASSERT_NE(d.port, 0);
  r = HttpConnection(d.port).post(call(7, "status"), {});
  EXPECT_NE(
      r.header("www-authenticate").find("scope=\"halvoro:tasks halvoro:git\""),
      std::string::npos)
      << r.header("www-authenticate");
}

// A page of an accepted origin can run OAuth from its first step: every
// answer it may meet, refusals included, lets it read the status and the
// challenge.
TEST_F(HttpAuthTest, APageOfAnAllowedOriginCanReadEveryAnswer) {
  // The limits are set low so that single requests meet them: a burst of 1 makes a caller's second
  // call a 429, and a 5000-byte body exceeds 4096.
  HttpServerProcess s =
      start("jwt", {"-http-caller-rate", "1", "-http-caller-burst", "1",
                    "-http-max-body", "4096", "-http-allowed-origins",
                    "https://app.example"});
  ASSERT_NE(s.port, 0);
  const std::string origin = "https://app.example";
  // Writes the request by hand so that the method, path and Origin are free to choose. The
  // preflight headers go along with a GET too, and each request has its own connection.
  auto raw = [&](const std::string& method, const std::string& path,
                 const std::string& from) {
    HttpConnection c(s.port);
    c.sendRaw(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              (from.empty() ? "" : "Origin: " + from + "\r\n") +
              "Access-Control-Request-Method: GET\r\n"
              "Access-Control-Request-Headers: mcp-protocol-version\r\n\r\n");
    return c.read();
  };
  const std::string prm = "/.well-known/oauth-protected-resource/mcp";
  const std::string carol = token({{"sub", "carol"}});
  // Uses up this caller's whole burst. The "used-up share" row below sends the same token again
  // and counts on this call having come first.
  HttpConnection limited(s.port);
  EXPECT_EQ(
      limited.post(call(1, "status"), {bearer(carol), "Origin: " + origin})
          .status,
      200);
  // The requests are sent while the array is built, in row order, and judged only in the loop. The
  // share refills at one call a second, so the 429 row has to run soon after the call above; slow
  // rows belong after it.
  const struct {
    const char* name;
    HttpReply reply;
    int status;
  } kCases[] = {
      {"no token",
       HttpConnection(s.port).post(call(2, "status"), {"Origin: " + origin}),
       401},
      {"a token that fails",
       HttpConnection(s.port).post(
           call(3, "status"),
           {bearer(token({{"exp", now() - 3600}})), "Origin: " + origin}),
       401},
      {"scopes that do not admit the tool",
       HttpConnection(s.port).post(call(4, "task_create"),
                                   {bearer(token()), "Origin: " + origin}),
       403},
      {"a used-up share",
       limited.post(call(5, "status"), {bearer(carol), "Origin: " + origin}),
       429},
      {"a body too large",
       HttpConnection(s.port).post(std::string(5000, ' '),
                                   {bearer(token()), "Origin: " + origin}),
       413},
      {"the metadata", raw("GET", prm, origin), 200},
      {"the root metadata",
       raw("GET", "/.well-known/oauth-protected-resource", origin), 200},
      {"the metadata's preflight", raw("OPTIONS", prm, origin), 204},
      {"the endpoint's preflight", raw("OPTIONS", "/mcp", origin), 204},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.reply.status, k.status) << k.reply.body;
    EXPECT_EQ(k.reply.header("access-control-allow-origin"), origin);
    // The answer differs by origin, so a cache must not hand one origin's copy to another.
    EXPECT_EQ(k.reply.header("vary"), "Origin");
    // A browser shows a page's script only a few basic response headers unless the others are
    // named here. Without this list a page would see the 401 or 429 but not the challenge or the
    // time to wait.
    const std::string exposed = k.reply.header("access-control-expose-headers");
    for (const char* name :
         {"WWW-Authenticate", "Retry-After", "RateLimit-Policy", "RateLimit"}) {
      EXPECT_NE(exposed.find(name), std::string::npos) << name;
    }
  }
  HttpReply preflight = raw("OPTIONS", prm, origin);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, HEAD");
  EXPECT_NE(preflight.header("access-control-allow-headers")
                .find("MCP-Protocol-Version"),
            std::string::npos);

  // Another origin reads nothing: the metadata is served (a program may
  // read it), but not to its page; its preflights and calls get 403.
  const std::string evil = "https://evil.example";
  HttpReply r = raw("GET", prm, evil);
  EXPECT_EQ(r.status, 200);
  // Without this header a browser withholds the answer from the page, although the request itself
  // was served.
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
  EXPECT_EQ(raw("OPTIONS", prm, evil).status, 403);
  EXPECT_EQ(raw("OPTIONS", "/mcp", evil).status, 403);
  r = HttpConnection(s.port).post(call(7, "status"), {"Origin: " + evil});
  // The call has no token, yet gets 403 where the same call from the accepted origin got 401: the
  // origin is judged before the token.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
}

TEST_F(HttpAuthTest, AnUnreachableAuthorizationServerIsNeverAPass) {
  // Stopped before the program starts, so it can't have fetched any keys. The program must still
  // come up, as the port check below shows.
  as_.stop();
  HttpServerProcess s = start("jwt");
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  HttpReply r = c.post(call(1, "status"),
                       {bearer(token()), "Origin: http://localhost:3000"});
  // 503 says that the token could not be judged, which a client may retry; 401 would tell it that
  // the token is bad.
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.header("retry-after"), "");
  // A page can read it, and so knows to retry.
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_TRUE(backend_->CallsTo(kStatus).empty());
}

TEST_F(HttpAuthTest, AWithdrawnKeyIsRefusedOnceTheKeysAge) {
  // The server allows an hour of caching while the flag below allows a second. The shorter must
  // win: were the hour kept, the withdrawn key would still pass in the second call.
  as_.setJwks(mcp::testing::jwks({{"k1", &key_}}), "max-age=3600");
  HttpServerProcess s = start("jwt", {"-auth-keys-max-age", "1s"});
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  // Makes the program fetch and hold the set with k1, so that the later refusal can only come from
  // a refreshed set.
  EXPECT_EQ(c.post(call(1, "status"), {bearer(token())}).status, 200);
  // The server withdraws k1 and rotates in k2.
  const TestKey next("ES256");
  as_.setJwks(mcp::testing::jwks({{"k2", &next}}));
  // Just past the one second that -auth-keys-max-age grants.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  HttpReply r = c.post(call(2, "status"), {bearer(token())});
  EXPECT_EQ(r.status, 401) << r.body;
  // The reason matters: the kid is not found in the new set, which shows that the set was fetched
  // again and not that the signature failed.
  EXPECT_NE(r.header("www-authenticate").find("no key has the token's kid"),
            std::string::npos);
  HttpConnection d(s.port);
  // Same claims, but another key, kid and algorithm: rotating from RS256 to ES256 needs no
  // restart.
  r = d.post(call(3, "status"), {bearer(token(json::object(), &next, "k2"))});
  EXPECT_EQ(r.status, 200) << r.header("www-authenticate");
}

TEST_F(HttpAuthTest, OpaqueTokensAreIntrospectedWithTheEndpointsCredentials) {
  // Only "active" varies; the other claims are sent even for an unknown token, so the program must
  // go by it. It is true only when the request has Basic credentials and the token is "good", so a
  // 200 shows that both arrived.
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
  // Atomic because the handler reads them while the test body changes them. The 300 ms keep the
  // first exchange open long enough for a second request with the same token to arrive.
  std::atomic<int> delay_ms{300};
  std::atomic<int> status{200};
  std::atomic<int> issued{0};
  // Only a granted exchange advances the counter, so "t1" on a backend call means the first token
  // issued.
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
    // Both requests are written before either answer is read; post() would wait for the first
    // answer, and the two would never overlap.
    HttpConnection a(s.port), b(s.port);
    a.sendRaw(postText(call(1, "status"), {bearer(alice)}));
    b.sendRaw(postText(call(2, "status"), {bearer(alice)}));
    EXPECT_EQ(a.read().status, 200);
    EXPECT_EQ(b.read().status, 200);
  }
  HttpConnection c(s.port);
  EXPECT_EQ(c.post(call(3, "status"), {bearer(alice)}).status, 200);
  // One exchange for three calls: two that overlapped, and a third that came after it had finished
  // and found the token kept.
  EXPECT_EQ(as_.tokenRequests().size(), 1u);
  for (const devbackend::Call& call : backend_->CallsTo(kStatus))
    EXPECT_EQ(call.Header("authorization"), "Bearer t1");

  delay_ms = 0;
  status = 400;
  // A new subject makes a new token with no exchange kept for it. The earlier token would be
  // served from what is kept and never meet the refusal.
  HttpReply r = HttpConnection(s.port).post(
      call(4, "status"), {bearer(token({{"sub", "mallory"}}))});
  EXPECT_EQ(r.status, 403) << r.body;
  // The server's text reaches the client with its double quotes turned into question marks: not
  // for "you" arrives as not for ?you?.
  EXPECT_NE(r.body.find("invalid_target: not for ?you?"), std::string::npos)
      << r.body;
  // The body still says invalid_target; the status alone makes this an outage to retry and not a
  // refusal.
  status = 503;
  r = HttpConnection(s.port).post(call(5, "status"),
                                  {bearer(token({{"sub", "trent"}}))});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.header("retry-after"), "");
  // Still the three calls from before: neither failed exchange let its call through.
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
  // The array replaces the single audience, so the token names the endpoint and the backend. The
  // default token, naming only the endpoint, was refused above.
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
  // q is the burst and w the seconds it takes to refill: a burst of 2 at 1 a second gives 2 / 1 =
  // 2.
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
  // Only the third call was refused, so the count is 1.
  EXPECT_NE(c.get("/metrics").body.find("halvoro_mcp_rate_limited_total 1"),
            std::string::npos);

  // Tokens not checked: each token is a caller of its own.
  HttpServerProcess f = startHttpServer(
      {"-insecure", "-addr", backend_->address(), "-http-caller-rate", "1"});
  ASSERT_NE(f.port, 0);
  HttpConnection g(f.port);
  EXPECT_EQ(g.post(call(5, "status"), {bearer("x")}).status, 200);
  // No burst is given to this server, and the second call at once is already over the limit.
  EXPECT_EQ(g.post(call(6, "status"), {bearer("x")}).status, 429);
  EXPECT_EQ(g.post(call(7, "status"), {bearer("y")}).status, 200);
}

// Each tools/call counts under its tool and the outcome said where it
// ended: by the tool, the backend, the call queue, or a refusal before
// dispatch.
TEST_F(HttpAuthTest, ToolCallsCountUnderTheOutcomeWhereTheyEnded) {
  // Room for one call at a time with no queue, and one call per caller, so each outcome can be
  // brought about by a single request.
  HttpServerProcess s =
      start("jwt", {"-http-caller-rate", "1", "-http-caller-burst", "1",
                    "-http-max-calls", "1", "-http-max-waiting", "0"});
  ASSERT_NE(s.port, 0);
  // Each caller has a share of its own: only rita uses hers up.
  auto post = [&](int id, const std::string& tool, const std::string& sub) {
    return HttpConnection(s.port)
        .post(call(id, tool), {bearer(token({{"sub", sub}}))})
        .status;
  };
  EXPECT_EQ(post(1, "status", "olga"), 200);
  backend_->SetReply(kStatus,
                     devbackend::Error(grpc::StatusCode::NOT_FOUND, "gone"));
  // A backend error is reported inside the tool's result, so HTTP still says 200 while the metric
  // counts an "error". UNAUTHENTICATED, next, is the exception and becomes a 401.
  EXPECT_EQ(post(2, "status", "erin"), 200);
  backend_->SetReply(
      kStatus, devbackend::Error(grpc::StatusCode::UNAUTHENTICATED, "no"));
  EXPECT_EQ(post(3, "status", "ulla"), 401);
  EXPECT_EQ(post(4, "task_create", "sam"), 403);  // beyond halvoro:read
  // An unknown tool is counted under "other", which keeps names made up by callers out of the
  // labels. It also spends this caller's one call, so the next is a 429.
  EXPECT_EQ(post(5, "no_such_tool", "rita"), 200);
  EXPECT_EQ(post(6, "status", "rita"), 429);

  // One call in progress, the next finds no place.
  backend_->SetReply(kStatus, {.hold = true});
  // WaitForCalls takes a total, not an increase, so the calls recorded so far have to be added in.
  const size_t seen = backend_->Calls().size();
  HttpConnection held(s.port);
  held.sendRaw(postText(call(7, "status"), {bearer(token({{"sub", "hana"}}))}));
  // Without this wait the next request could take the only place first, and the wrong call would
  // be answered 503.
  ASSERT_TRUE(backend_->WaitForCalls(seen + 1));
  EXPECT_EQ(post(8, "status", "bea"), 503);
  // Set before the release, so that calls from here on are answered at once and not held.
  backend_->SetReply(kStatus, {});
  backend_->ReleaseHeld();
  // Reading the answer first makes sure that the held call has ended before the metrics are
  // fetched.
  EXPECT_EQ(held.read().status, 200);

  const std::string m = HttpConnection(s.port).get("/metrics").body;
  // The eight calls add up: 2 ok (the first and the held one) and one for each other line. The
  // newline after each number makes it exact, so 1 does not match 12.
  for (const char* want : {
           "{tool=\"status\",outcome=\"ok\"} 2\n",
           "{tool=\"status\",outcome=\"error\"} 1\n",
           "{tool=\"status\",outcome=\"unauthorized\"} 1\n",
           "{tool=\"task_create\",outcome=\"invalid\"} 1\n",
           "{tool=\"other\",outcome=\"invalid\"} 1\n",
           "{tool=\"status\",outcome=\"invalid\"} 1\n",
           "{tool=\"status\",outcome=\"busy\"} 1\n",
       }) {
    EXPECT_NE(m.find(std::string("halvoro_mcp_tool_calls_total") + want),
              std::string::npos)
        << want << m;
  }
}

// Each row leaves out or misstates one thing. The program must then exit with status 2 and say on
// standard error what is wrong, before it serves anything.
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
      {{"-http-auth", "jwt", "-auth-servers", as_.issuer(), "-http-public-url",
        kResource, "-auth-default-scopes", "read,everything"},
       "for -auth-default-scopes: \"everything\" is not a scope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    // Built by hand and not by start(), which would fill in the very settings these rows lack.
    // Port 0 lets the system pick a free one.
    std::vector<std::string> args = {"-insecure", "-addr", backend_->address(),
                                     "-http", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = McpProcess::Start(mcpBinary(), {.args = args});
    // Waiting first means the program has ended before its standard error is searched.
    EXPECT_EQ(p->wait(), 2);
    EXPECT_NE(p->stderrText().find(c.says), std::string::npos)
        << p->stderrText();
  }
}

}  // namespace
}  // namespace halvoro::test
