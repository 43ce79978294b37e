/*
 * Tests token checking from end to end against a fake authorization server: JWTs verified with
 * fetched keys, opaque tokens introspected, and the helpers for cache ages, metadata URLs and
 * scopes. A fixture holds the server, a clock moved by hand and request counters; each test makes
 * a verifier from them and turns the callback of check() into a value with await(). SetUp() gives
 * the server its keys or its introspection handler first, because Create() starts fetching at
 * once. Outcomes are mostly compared as the strings of describe(), while the counters tell a kept
 * answer from one the server was asked for.
 */
#include "cmd/mcp/auth/verifier.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mcp/auth/auth_testing.h"
#include "cmd/mcp/auth/introspect.h"
#include "cmd/mcp/auth/keys.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using json = nlohmann::json;
using testing::await;
using testing::FakeAuthServer;
using testing::FakeClock;
using testing::Reply;
using testing::ServedRequest;
using testing::TestKey;
using Kind = CheckOutcome::Kind;

// Serves as the endpoint's resource and, in the fixtures, as the backend audience too, so a token
// with this single aud meets both conditions of kForward and no token exchange is needed.
const char kResource[] = "https://mcp.example/mcp";

// Folds kind and text into one string, so that one comparison checks both. For kUnavailable the
// description and retry_after are left out; tests that care about them read the outcome itself.
std::string describe(const CheckOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::kValid:
      return "valid " + outcome.facts.subject;
    case Kind::kInvalid:
      return "invalid: " + outcome.description;
    case Kind::kUnavailable:
      return "unavailable";
    case Kind::kForbidden:
      return "forbidden: " + outcome.description;
  }
  // The switch has no default, so a compiler can warn about a kind added later; this line is for
  // values outside the enumerators.
  return "";
}

// The verifiers are locals of the test bodies, so their fetching thread has stopped before the
// clock and the server below are destroyed.
class JwtModeTest : public ::testing::Test {
 protected:
  // Later calls of setJwks() replace this set as a whole, which is how the tests rotate in or
  // withdraw a key.
  void SetUp() override { server_.setJwks(testing::jwks({{"k1", &key_}})); }

  std::unique_ptr<Verifier> verifier(
      std::vector<std::string> servers = {},
      std::chrono::seconds keys_max_age = std::chrono::hours(1)) {
    // The issuer comes from a member, which a default argument cannot use, so an empty list stands
    // for it.
    if (servers.empty()) servers = {server_.issuer()};
    auto v = Verifier::Create({.authorization_servers = servers,
                               .resource = kResource,
                               .backend_token = BackendToken::kForward,
                               .backend_audience = kResource,
                               .keys_max_age = keys_max_age},
                              clock_.clock());
    EXPECT_TRUE(v.ok()) << v.status();
    return *std::move(v);
  }

  // Signs a token that is valid for an hour of the fake clock, after merging `changes` into its
  // claims: a value replaces the claim, a null removes it. `key` and `kid` are independent, so a
  // test can sign with one key and name another.
  std::string token(const TestKey& key, const std::string& kid,
                    json changes = json::object()) {
    json claims = {{"iss", server_.issuer()},
                   {"aud", kResource},
                   {"exp", clock_.now() + 3600},
                   {"sub", "agent"},
                   {"scope", "halvoro:read"}};
    claims.merge_patch(changes);
    return key.sign({{"typ", "at+jwt"}, {"kid", kid}}, claims);
  }

  std::string check(Verifier& v, const std::string& t) {
    return describe(
        await([&](CheckDone done) { v.check(t, std::move(done)); }));
  }

  FakeClock clock_;
  TestKey key_{"RS256"};
  FakeAuthServer server_;
};

// Each refused JWT differs from the valid one in a single point, so the message shows which check
// caught it.
TEST_F(JwtModeTest, ChecksTokensAgainstTheServersKeys) {
  auto v = verifier();
  TestKey stranger("RS256");
  EXPECT_EQ(check(*v, token(key_, "k1")), "valid agent");
  EXPECT_EQ(
      check(*v, token(key_, "k1", {{"aud", "https://mcp.example/other"}})),
      "invalid: token is meant for another audience");
  EXPECT_EQ(check(*v, token(key_, "k1", {{"iss", "https://evil.example"}})),
            "invalid: token issuer is not trusted");
  // One second beyond the default leeway of 60: an exp 61 seconds ago is too old even with it.
  EXPECT_EQ(check(*v, token(key_, "k1", {{"exp", clock_.now() - 61}})),
            "invalid: token has expired");
  // The stranger's token names k1, so a key is found and it is the signature itself that fails,
  // not the lookup.
  EXPECT_EQ(check(*v, token(stranger, "k1")),
            "invalid: signature does not verify");
  EXPECT_EQ(check(*v, "not-a-token"),
            "invalid: token is not a JWS in compact form");
  EXPECT_EQ(check(*v, ""), "invalid: token is empty");
  // Seven checks cost one fetch: no refusal above makes the verifier ask for the keys again.
  EXPECT_EQ(server_.jwksRequests(), 1);
}

TEST_F(JwtModeTest, UnknownKidFetchesTheKeysAgainAtMostEveryThirtySeconds) {
  auto v = verifier();
  ASSERT_EQ(check(*v, token(key_, "k1")), "valid agent");
  ASSERT_EQ(server_.jwksRequests(), 1);

  // A kid the set fetched moments ago lacks is not the server's.
  EXPECT_EQ(check(*v, token(key_, "k0")),
            "invalid: no key has the token's kid");
  EXPECT_EQ(server_.jwksRequests(), 1);

  // The server rotates in a new key: the first token naming it refetches,
  // and is taken at once.
  clock_.advance(std::chrono::seconds(31));
  // The 31 seconds carry the clock past the interval since the last fetch. The new key is ES256
  // beside an RS256 one, so the set also mixes algorithms.
  TestKey next("ES256");
  server_.setJwks(testing::jwks({{"k1", &key_}, {"k2", &next}}));
  EXPECT_EQ(check(*v, token(next, "k2")), "valid agent");
  EXPECT_EQ(server_.jwksRequests(), 2);

  // Tokens with kids nobody knows refetch no more within the interval.
  for (int i = 0; i < 5; ++i) {
    // The kids k10 to k14 all differ, so this holds only if the interval covers refetching as a
    // whole and is not kept for each kid.
    EXPECT_EQ(check(*v, token(next, "k" + std::to_string(10 + i))),
              "invalid: no key has the token's kid");
  }
  EXPECT_EQ(server_.jwksRequests(), 2);
  clock_.advance(std::chrono::seconds(31));
  // The interval is over, so this kid costs one more fetch, the third. That fetch succeeds and
  // lacks k99, which is why the answer is a refusal and not "unavailable".
  EXPECT_EQ(check(*v, token(next, "k99")),
            "invalid: no key has the token's kid");
  EXPECT_EQ(server_.jwksRequests(), 3);
}

// The counterpart of the test above: there a fresh set proved that the server has no such kid.
// Here the fetch fails and nothing is proved, so the caller must be told to come back instead of
// being refused.
TEST_F(JwtModeTest, AnUnknownKidWhileTheKeysCannotBeFetchedIsRetryLater) {
  auto v = verifier();
  ASSERT_EQ(check(*v, token(key_, "k1")), "valid agent");
  server_.stop();
  clock_.advance(std::chrono::seconds(31));
  // The refetch for the unknown kid fails: the kid may be a new one.
  CheckOutcome outcome =
      await([&](CheckDone done) { v->check(token(key_, "k2"), done); });
  EXPECT_EQ(outcome.kind, Kind::kUnavailable) << outcome.description;
  EXPECT_EQ(outcome.retry_after, 30);
  // Until a refetch is allowed, the answer says when it will be.
  clock_.advance(std::chrono::seconds(10));
  outcome = await([&](CheckDone done) { v->check(token(key_, "k3"), done); });
  EXPECT_EQ(outcome.kind, Kind::kUnavailable);
  // The failed refetch started a new interval of 30 seconds, of which 10 have passed: 20 remain.
  EXPECT_EQ(outcome.retry_after, 20);
  // The known key still works.
  EXPECT_EQ(check(*v, token(key_, "k1")), "valid agent");
}

TEST_F(JwtModeTest, AKeySetIsUsedForItsAgeAtMost) {
  const struct {
    const char* cache_control;
    // Given to the verifier as keys_max_age.
    std::chrono::seconds bound;
    // The lifetime expected from the two: the smaller of max-age and the bound, the bound alone
    // when there is no max-age, and 30 seconds for a max-age of 0, so that such a server is not
    // asked for every token.
    std::chrono::seconds age;
  } kCases[] = {
      {"public, max-age=300", std::chrono::hours(1), std::chrono::seconds(300)},
      {"", std::chrono::seconds(600), std::chrono::seconds(600)},
      {"no-store", std::chrono::seconds(600), std::chrono::seconds(600)},
      {"max-age=99999", std::chrono::seconds(600), std::chrono::seconds(600)},
      {"max-age=0", std::chrono::hours(1), std::chrono::seconds(30)},
  };
  TestKey next("ES256");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cache_control);
    server_.setJwks(testing::jwks({{"k1", &key_}}), c.cache_control);
    // The server outlives the cases and goes on counting, so each case compares with the count at
    // its start.
    const int asked = server_.jwksRequests();
    auto v = verifier({}, c.bound);
    ASSERT_EQ(check(*v, token(key_, "k1")), "valid agent");
    // The server withdraws k1.
    server_.setJwks(testing::jwks({{"k2", &next}}), c.cache_control);
    // One second short of four fifths of the age, when no refetch has begun yet: for 300 seconds
    // that is 240 - 1 = 239.
    clock_.advance(c.age * 4 / 5 - std::chrono::seconds(1));
    EXPECT_EQ(check(*v, token(key_, "k1")), "valid agent");
    EXPECT_EQ(server_.jwksRequests(), asked + 1);
    // Brings the total to exactly the age, 239 + 61 = 300 in the first case. The old set may no
    // longer be used then, so the check has to wait for the new one and k1 is refused.
    clock_.advance(c.age / 5 + std::chrono::seconds(1));
    EXPECT_EQ(check(*v, token(key_, "k1")),
              "invalid: no key has the token's kid");
    EXPECT_EQ(check(*v, token(next, "k2")), "valid agent");
  }
}

TEST_F(JwtModeTest, KeysAreFetchedAgainInTheBackgroundBeforeTheirAge) {
  server_.setJwks(testing::jwks({{"k1", &key_}}), "max-age=100");
  auto v = verifier();
  ASSERT_EQ(check(*v, token(key_, "k1")), "valid agent");
  TestKey next("ES256");
  server_.setJwks(testing::jwks({{"k2", &next}}), "max-age=100");
  // With 85 of its 100 seconds gone the set is old enough to be renewed but still fit for use.
  clock_.advance(std::chrono::seconds(85));
  // Answered with the set at hand while the new one is fetched.
  EXPECT_EQ(check(*v, token(key_, "k1")), "valid agent");
  // The fetch runs on the verifier's thread in real time, which the fake clock does not move. The
  // loop therefore polls, for about five seconds at most.
  for (int i = 0; i < 500 && server_.jwksRequests() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_.jwksRequests(), 2);
  // Once it is in, the withdrawn key is refused, the new one taken.
  std::string got;
  // The server counts a request before the verifier has taken in the reply, so the old answer may
  // still be seen for a moment; only the change to a refusal shows that the new set is in use.
  for (int i = 0; i < 500; ++i) {
    got = check(*v, token(key_, "k1"));
    if (got != "valid agent") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "invalid: no key has the token's kid");
  EXPECT_EQ(check(*v, token(next, "k2")), "valid agent");
  // Neither the polling nor the refusal of k1 led to another fetch, since the new set was only
  // just fetched.
  EXPECT_EQ(server_.jwksRequests(), 2);
}

// The steps of later() add up, and the limit they approach is the age of 600 seconds plus 24
// hours.
TEST_F(JwtModeTest, KeepsTheLastKeysForADayPastTheirAgeWhileTheServerIsDown) {
  server_.setJwks(testing::jwks({{"k1", &key_}}), "max-age=600");
  auto v = verifier();
  ASSERT_EQ(check(*v, token(key_, "k1")), "valid agent");
  server_.stop();
  auto later = [&](std::chrono::seconds by) {
    clock_.advance(by);
    // Signed anew at the advanced time, so that a refusal cannot come from the token's own expiry.
    return check(*v, token(key_, "k1", {{"exp", clock_.now() + 3600}}));
  };
  EXPECT_EQ(later(std::chrono::seconds(601)), "valid agent");
  EXPECT_EQ(later(std::chrono::hours(23)), "valid agent");
  EXPECT_EQ(later(std::chrono::minutes(59)), "valid agent");
  // The first step went one second past the age and the others add 23 h, 59 min and 1 min, so the
  // set is now 24 h and 1 s past its age. One minute earlier it was still in use.
  EXPECT_EQ(later(std::chrono::minutes(1)), "unavailable");
  EXPECT_EQ(later(std::chrono::hours(100)), "unavailable");
}

// A max-age that is present but not a plain number counts as 0, while a field without one gives no
// value and leaves the bound to the caller. A number too large to hold is capped at 2^40 instead
// of overflowing, and s-maxage is not mistaken for max-age.
TEST(KeyAgeTest, CacheControlMaxAge) {
  const struct {
    const char* field;
    int64_t want;  // -1: none
  } kCases[] = {
      {"max-age=300", 300},
      {"public, max-age=300, must-revalidate", 300},
      {"MAX-AGE = 60", 60},
      {"max-age=\"120\"", 120},
      {"max-age=300, max-age=60", 60},
      {"s-maxage=10, max-age=90", 90},
      {"max-age=99999999999999999999", int64_t{1} << 40},
      {"max-age=-5", 0},
      {"max-age=1e3", 0},
      {"max-age", 0},
      {"no-store", -1},
      {"no-cache", -1},
      {"private", -1},
      {"", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    std::optional<std::chrono::seconds> age = cacheMaxAge(c.field);
    // Maps "no value" to -1, which keeps it apart from a real age of 0.
    EXPECT_EQ(age ? age->count() : -1, c.want);
  }
}

// An empty set counts as having no keys at all, not as proof that k1 is unknown: the token cannot
// be judged, so it is neither valid nor invalid.
TEST_F(JwtModeTest, NoKeysYetIsUnavailableNeverValid) {
  server_.setJwks("{\"keys\":[]}");
  auto v = verifier();
  EXPECT_EQ(check(*v, token(key_, "k1")), "unavailable");
  // Within the retry interval the answer comes without asking again.
  const int asked = server_.jwksRequests();
  EXPECT_EQ(check(*v, token(key_, "k1")), "unavailable");
  EXPECT_EQ(server_.jwksRequests(), asked);
  // Once the server has keys, the next attempt finds them.
  server_.setJwks(testing::jwks({{"k1", &key_}}));
  // While no set is held, the verifier tries again sooner than the thirty seconds it keeps between
  // refetches: six are enough.
  clock_.advance(std::chrono::seconds(6));
  EXPECT_EQ(check(*v, token(key_, "k1")), "valid agent");
}

TEST_F(JwtModeTest, UnreachableServerIsUnavailable) {
  // Stopped before the verifier is made: Create() still has to succeed, since a server that is
  // down at start-up may come back.
  server_.stop();
  auto v = verifier();
  CheckOutcome outcome =
      await([&](CheckDone done) { v->check(token(key_, "k1"), done); });
  EXPECT_EQ(outcome.kind, Kind::kUnavailable);
  EXPECT_NE(outcome.description.find("cannot connect"), std::string::npos)
      << outcome.description;
}

// Keys found through metadata that names another issuer must not be used. The token itself was
// never judged, so the outcome is unavailable, not invalid.
TEST_F(JwtModeTest, MetadataMustNameTheConfiguredIssuer) {
  server_.setIssuerInMetadata("https://evil.example");
  auto v = verifier();
  CheckOutcome outcome =
      await([&](CheckDone done) { v->check(token(key_, "k1"), done); });
  EXPECT_EQ(outcome.kind, Kind::kUnavailable);
  EXPECT_NE(outcome.description.find("metadata names another issuer"),
            std::string::npos)
      << outcome.description;
}

// The OAuth form puts the well-known part between host and path, the OpenID form puts it after the
// path, and a trailing slash of the issuer is dropped in both. The order counts in the comparison,
// with the OAuth URL first.
TEST(MetadataTest, WellKnownUrls) {
  const struct {
    const char* issuer;
    std::vector<std::string> want;
  } kCases[] = {
      {"https://as.example",
       {"https://as.example/.well-known/oauth-authorization-server",
        "https://as.example/.well-known/openid-configuration"}},
      {"https://as.example/",
       {"https://as.example/.well-known/oauth-authorization-server",
        "https://as.example/.well-known/openid-configuration"}},
      {"https://as.example:8443/tenant/one/",
       {"https://as.example:8443/.well-known/oauth-authorization-server/tenant/"
        "one",
        "https://as.example:8443/tenant/one/.well-known/openid-configuration"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(metadataUrls(c.issuer), c.want);
  }
}

TEST(MetadataTest, FallsBackToOpenIdDiscoveryForAnIssuerWithAPath) {
  FakeAuthServer server(/*openid_only=*/true, "/api/oidc");
  TestKey key("EdDSA");
  server.setJwks(testing::jwks({{"e", &key}}));
  // Two servers are configured and the token's iss names the second, so that one's keys have to be
  // used whatever becomes of the first.
  auto v = Verifier::Create(
      {.authorization_servers = {"https://as.example", server.issuer()},
       .resource = kResource,
       .backend_token = BackendToken::kForward,
       .backend_audience = kResource});
  ASSERT_TRUE(v.ok()) << v.status();
  // No fake clock is passed here, so the verifier runs on its default one and exp is a fixed time
  // far ahead. There is a client_id but no sub.
  json claims = {{"iss", server.issuer()},
                 {"aud", {kResource}},
                 {"exp", 4'000'000'000},
                 {"client_id", "svc"}};
  // The header is given neither kid nor typ, and the token is still accepted with the single key
  // of the set.
  CheckOutcome outcome =
      await([&](CheckDone done) { (*v)->check(key.sign({}, claims), done); });
  EXPECT_EQ(outcome.kind, Kind::kValid) << outcome.description;
  EXPECT_EQ(outcome.facts.client_id, "svc");
}

TEST(VerifierTest, RefusesSettingsThatCannotWork) {
  const struct {
    const char* name;
    VerifierSettings settings;
  } kCases[] = {
      {"no server", {.resource = kResource}},
      {"plain http to another host",
       {.authorization_servers = {"http://as.example"}, .resource = kResource}},
      {"no resource", {.authorization_servers = {"https://as.example"}}},
      {"leeway too long",
       {.authorization_servers = {"https://as.example"},
        .resource = kResource,
        .leeway_seconds = 61}},
      {"introspection without credentials",
       {.mode = AuthMode::kIntrospect,
        .authorization_servers = {"https://as.example"},
        .resource = kResource,
        .client_id = "me"}},
      {"missing CA file",
       {.authorization_servers = {"https://as.example"},
        .resource = kResource,
        .ca_file = "/nonexistent/ca.pem",
        .backend_token = BackendToken::kForward,
        .backend_audience = kResource}},
      // The caller's token is never passed on without a word on the backend.
      {"no backend audience",
       {.authorization_servers = {"https://as.example"},
        .resource = kResource,
        .backend_token = BackendToken::kForward}},
      {"token exchange without credentials",
       {.authorization_servers = {"https://as.example"},
        .resource = kResource,
        .backend_audience = "https://halvoro.example"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the refusal is checked, not its code or message.
    EXPECT_FALSE(Verifier::Create(c.settings).ok());
  }
}

// Runs the verifier against a handler that knows a few tokens by name, so the test tokens are
// plain words and not JWTs.
class IntrospectModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.setIntrospection([this](const ServedRequest& request) {
      // Counted before the credentials are looked at, so requests refused with 401 are in the
      // count too.
      ++asked_;
      if (request.authorization != "Basic bWNwOnNlY3JldA==") {  // mcp:secret
        return Reply{.status = 401, .body = "{\"error\":\"invalid_client\"}"};
      }
      // Holds back the answer, so that a test can have other checks arrive while a request is
      // still in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      json answer = {{"active", false}};
      // Matches by prefix, which needs the token to be the first field of the form. A token that
      // matches no branch, such as "stale", keeps the inactive answer.
      if (request.body.find("token=good") == 0) {
        answer = {{"active", true},
                  {"sub", "user-7"},
                  {"aud", kResource},
                  {"exp", clock_.now() + exp_in_.load()},
                  {"scope", "halvoro:all"}};
      } else if (request.body.find("token=elsewhere") == 0) {
        answer = {{"active", true}, {"aud", "https://other.example"}};
      } else if (request.body.find("token=anyone") == 0) {
        // Active but without an aud: the verifier must refuse it, as nothing says the token is
        // meant for this endpoint.
        answer = {{"active", true}, {"sub", "user-7"}};
      }
      return Reply{.body = answer.dump()};
    });
  }

  std::unique_ptr<Verifier> verifier(std::string secret = "secret") {
    auto v = Verifier::Create({.mode = AuthMode::kIntrospect,
                               .authorization_servers = {server_.issuer()},
                               .resource = kResource,
                               .client_id = "mcp",
                               .client_secret = secret,
                               .backend_token = BackendToken::kForward,
                               .backend_audience = kResource},
                              clock_.clock());
    EXPECT_TRUE(v.ok()) << v.status();
    return *std::move(v);
  }

  std::string check(Verifier& v, const std::string& t) {
    return describe(
        await([&](CheckDone done) { v.check(t, std::move(done)); }));
  }

  FakeClock clock_;
  FakeAuthServer server_;
  // Atomic, like the two below, because the handler uses them on the server's side while the test
  // reads or sets them.
  std::atomic<int> asked_{0};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> exp_in_{3600};
};

TEST_F(IntrospectModeTest, AsksTheServerAndKeepsTheAnswer) {
  auto v = verifier();
  EXPECT_EQ(check(*v, "good"), "valid user-7");
  EXPECT_EQ(check(*v, "stale"), "invalid: token is not active");
  EXPECT_EQ(check(*v, "elsewhere"),
            "invalid: token is meant for another audience");
  EXPECT_EQ(check(*v, "anyone"), "invalid: token has no aud");
  // One request for each of the four tokens: the two with a wrong or missing aud are active at the
  // server and refused only after its answer.
  EXPECT_EQ(asked_, 4);
  // Kept answers: refusals for ten seconds, valid ones for a minute.
  EXPECT_EQ(check(*v, "good"), "valid user-7");
  EXPECT_EQ(check(*v, "stale"), "invalid: token is not active");
  EXPECT_EQ(asked_, 4);
  clock_.advance(std::chrono::seconds(11));
  EXPECT_EQ(check(*v, "good"), "valid user-7");
  EXPECT_EQ(check(*v, "stale"), "invalid: token is not active");
  // Eleven seconds are past the ten of a refusal but within the minute of a valid answer, so only
  // "stale" was asked about again.
  EXPECT_EQ(asked_, 5);
  clock_.advance(std::chrono::seconds(50));
  EXPECT_EQ(check(*v, "good"), "valid user-7");
  // 11 + 50 = 61 seconds after the first answer, the minute for "good" is over too.
  EXPECT_EQ(asked_, 6);
  // All of it over one kept-alive connection.
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(IntrospectModeTest, KeepsAnAnswerNoLongerThanTheTokenLives) {
  exp_in_ = 10;
  auto v = verifier();
  EXPECT_EQ(check(*v, "good"), "valid user-7");
  clock_.advance(std::chrono::seconds(9));
  EXPECT_EQ(check(*v, "good"), "valid user-7");
  EXPECT_EQ(asked_, 1);
  clock_.advance(std::chrono::seconds(2));
  // At 11 seconds the exp of 10 has passed, and the kept answer is dropped although the leeway of
  // 60 would still cover it. The handler computes exp from the current time, so the new answer is
  // a fresh one; only the request count matters here.
  check(*v, "good");
  EXPECT_EQ(asked_, 2);
}

// The delay of 300 ms lets the eight threads meet the first request in flight. A thread that
// starts late finds the kept answer instead, so the count is one either way.
TEST_F(IntrospectModeTest, ChecksOfOneTokenShareOneRequest) {
  delay_ms_ = 300;
  auto v = verifier();
  std::vector<std::thread> threads;
  std::atomic<int> valid{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (check(*v, "good") == "valid user-7") ++valid;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(valid, 8);
  EXPECT_EQ(asked_, 1);
}

TEST_F(IntrospectModeTest, RefusedCredentialsOrNoServerAreUnavailable) {
  auto wrong = verifier("wrong");
  // A 401 concerns the endpoint's own credentials and says nothing about the token, which
  // therefore must not be called invalid.
  EXPECT_EQ(check(*wrong, "good"), "unavailable");
  EXPECT_EQ(check(*wrong, "good"), "unavailable");
  EXPECT_EQ(asked_, 2);  // an unavailable answer is not kept
  server_.stop();
  // A new verifier, with the right secret this time, so only the stopped server can be the cause.
  auto v = verifier();
  EXPECT_EQ(check(*v, "good"), "unavailable");
}

// Drives the Introspector directly, because its limits on entries, refusals and requests in flight
// cannot be set through VerifierSettings.
class IntrospectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.setIntrospection([this](const ServedRequest& request) {
      ++asked_;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      const bool good = request.body.find("token=good") == 0;
      // The aud is the same in each answer, so the active flag alone decides between valid and
      // invalid.
      return Reply{.body = json{{"active", good}, {"aud", kResource}}.dump()};
    });
    auto fetcher = Fetcher::Create("");
    // A fatal failure in SetUp() keeps the test body from running, so no test gets to use a null
    // fetcher_.
    ASSERT_TRUE(fetcher.ok());
    fetcher_ = *std::move(fetcher);
  }
  // The introspector, a local of the test body, is gone by now; the fetcher goes next, before the
  // server and the clock.
  void TearDown() override { fetcher_.reset(); }

  std::unique_ptr<Introspector> introspector(Introspector::Options options) {
    return std::make_unique<Introspector>(
        *fetcher_, server_.issuer(), ClaimRules{.audience = kResource}, "mcp",
        "secret", clock_.clock(), options);
  }

  static CheckOutcome check(Introspector& i, const std::string& token) {
    return await([&](CheckDone done) { i.check(token, done); });
  }

  FakeClock clock_;
  FakeAuthServer server_;
  std::atomic<int> asked_{0};
  std::atomic<int> delay_ms_{0};
  std::unique_ptr<Fetcher> fetcher_;
};

TEST_F(IntrospectorTest, KeepsAtMostSoManyAnswersOldestOut) {
  // With two places the answer for good-c pushes out good-a. The next two checks leave the count
  // at 3, and good-a costs the fourth request.
  auto in = introspector({.max_entries = 2});
  for (const char* token : {"good-a", "good-b", "good-c"})
    EXPECT_EQ(check(*in, token).kind, Kind::kValid);
  EXPECT_EQ(asked_, 3);
  check(*in, "good-c");
  check(*in, "good-b");
  EXPECT_EQ(asked_, 3);
  check(*in, "good-a");  // went first
  EXPECT_EQ(asked_, 4);
}

TEST_F(IntrospectorTest, RefusalsNeverPushOutValidAnswers) {
  // Refusals have a limit of their own, so a flood of unknown tokens runs through three places and
  // leaves the two valid answers alone.
  auto in = introspector({.max_entries = 2, .max_refusals = 3});
  EXPECT_EQ(check(*in, "good-a").kind, Kind::kValid);
  EXPECT_EQ(check(*in, "good-b").kind, Kind::kValid);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(check(*in, "garbage-" + std::to_string(i)).kind, Kind::kInvalid);
  }
  // 2 valid tokens and 50 different refused ones, each asked about once.
  EXPECT_EQ(asked_, 52);
  EXPECT_EQ(check(*in, "good-a").kind, Kind::kValid);
  EXPECT_EQ(check(*in, "good-b").kind, Kind::kValid);
  EXPECT_EQ(check(*in, "garbage-49").kind, Kind::kInvalid);  // the newest kept
  EXPECT_EQ(asked_, 52);
  // Pushed out long ago by the later refusals, so it has to be asked about again.
  check(*in, "garbage-0");
  EXPECT_EQ(asked_, 53);
}

TEST_F(IntrospectorTest, AsksAboutSoManyTokensAtOnceAtMost) {
  delay_ms_ = 300;
  auto in = introspector({.max_in_flight = 2});
  std::vector<std::future<CheckOutcome>> first;
  // Three checks but two tokens: the second good-a joins the request already under way and takes
  // no place of its own.
  for (const char* token : {"good-a", "good-b", "good-a"}) {
    // check() of the fixture would block until the answer, so the callbacks fill promises instead.
    // The callback shares ownership, which keeps the promise alive until it runs.
    auto promise = std::make_shared<std::promise<CheckOutcome>>();
    first.push_back(promise->get_future());
    in->check(token, [promise](CheckOutcome o) { promise->set_value(o); });
  }
  // A third token finds both places taken, and is told when to come back.
  CheckOutcome beyond = check(*in, "good-c");
  EXPECT_EQ(beyond.kind, Kind::kUnavailable);
  EXPECT_EQ(beyond.retry_after, 1);
  for (auto& f : first) EXPECT_EQ(f.get().kind, Kind::kValid);
  // Two requests for three answers; good-c was turned away without asking the server.
  EXPECT_EQ(asked_, 2);
  // The places are free again.
  EXPECT_EQ(check(*in, "good-c").kind, Kind::kValid);
}

TEST(ScopeTest, TokenScopesGrantToolScopes) {
  const std::vector<std::string_view> tools = {"read", "tasks", "admin"};
  const struct {
    std::vector<std::string> token;
    std::string prefix;
    // True only for the prefix followed by "all"; a bare "all" grants nothing when a prefix is
    // set.
    bool all;
    // In the order of `tools`, not of the token: "tasks" before "read" in the token still gives
    // read, tasks. Case counts, and neither an unknown name nor the prefix alone grants anything.
    std::vector<std::string> want;
  } kCases[] = {
      {{"halvoro:tasks", "halvoro:read", "openid"},
       "halvoro:",
       false,
       {"read", "tasks"}},
      {{"read", "tasks"}, "halvoro:", false, {}},
      {{"read", "tasks", "nope"}, "", false, {"read", "tasks"}},
      {{"halvoro:all"}, "halvoro:", true, {"read", "tasks", "admin"}},
      {{"all"}, "halvoro:", false, {}},
      {{"halvoro:READ", "halvoro:"}, "halvoro:", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.token));
    ToolScopeGrant grant = grantedToolScopes(c.token, c.prefix, tools);
    EXPECT_EQ(grant.all, c.all);
    EXPECT_EQ(grant.scopes, c.want);
  }
  // Exactly the scopes asked for, never "all" besides.
  EXPECT_EQ(challengeScopes({"read", "tasks"}, "halvoro:"),
            "halvoro:read halvoro:tasks");
  // An empty prefix leaves the bare names, and an empty list gives an empty string, not a lone
  // prefix.
  EXPECT_EQ(challengeScopes({"read"}, ""), "read");
  EXPECT_EQ(challengeScopes({}, "halvoro:"), "");
}

}  // namespace
}  // namespace halvoro::mcp
