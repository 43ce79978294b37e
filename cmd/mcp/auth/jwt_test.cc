/*
 * Signs tokens with freshly made test keys and sends them through the three steps a token passes:
 * parseJws, KeySet::verify and checkClaims. The shared helpers supply one set of good claims, the
 * rules that accept them and a fixed time, so a test changes one thing and looks at the result.
 * Most refusals are compared by their exact message, which shows that the intended check stopped
 * the token and not an earlier one. The later tests call checkClaims, KeySet::FromJwks and
 * decodeBase64Url directly, without a signed token.
 */
#include "cmd/mcp/auth/jwt.h"

#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "cmd/mcp/auth/auth_testing.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using json = nlohmann::json;
using testing::base64Url;
using testing::TestKey;

// checkClaims takes the time as an argument, so the tests can use a constant and hit the leeway
// limits to the second.
constexpr int64_t kNow = 1'800'000'000;
const char kIssuer[] = "https://as.example";
const char kResource[] = "https://mcp.example/mcp";

// The matching issuer stands second, so a check that looked only at the first entry would fail
// these tests. leeway_seconds keeps its default of 60, on which the limits in ClaimsAreChecked
// rest.
ClaimRules rules() {
  return {.issuers = {"https://other.example", kIssuer}, .audience = kResource};
}

// The two spaces in scope are deliberate: splitting must give two scopes, with no empty one
// between them.
json claims() {
  return {{"iss", kIssuer},     {"aud", kResource},
          {"exp", kNow + 300},  {"sub", "user-1"},
          {"client_id", "app"}, {"scope", "halvoro:read  tasks"},
          {"iat", kNow}};
}

// Parses, verifies against `keys` and checks the claims: "" when valid,
// else the reason.
std::string verdict(const std::string& token, const KeySet& keys) {
  absl::StatusOr<Jws> jws = parseJws(token);
  if (!jws.ok()) return std::string(jws.status().message());
  // Each step returns at its first error, so a token that would fail both the signature and the
  // claims reports the signature. A message from checkClaims therefore means the signature was
  // accepted.
  if (absl::Status s = keys.verify(*jws); !s.ok())
    return std::string(s.message());
  absl::StatusOr<TokenFacts> facts =
      checkClaims(jws->claims, rules(), kNow, true);
  return facts.ok() ? "" : std::string(facts.status().message());
}

// FromJwks leaves out keys it cannot use without failing, so passing this check does not mean that
// every key in the text was taken.
std::shared_ptr<const KeySet> keySet(const std::string& text) {
  absl::StatusOr<std::shared_ptr<const KeySet>> keys = KeySet::FromJwks(text);
  EXPECT_TRUE(keys.ok()) << keys.status();
  return keys.ok() ? *keys : nullptr;
}

TEST(JwtTest, EachAlgorithmVerifiesAndGivesTheFacts) {
  for (const char* alg : {"RS256", "PS256", "ES256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    TestKey key(alg);
    auto keys = keySet(testing::jwks({{"k1", &key}}));
    const std::string token =
        key.sign({{"typ", "at+jwt"}, {"kid", "k1"}}, claims());
    EXPECT_EQ(verdict(token, *keys), "");

    // verdict() keeps only the reason and drops the facts, so the token is parsed and checked once
    // more to read them.
    absl::StatusOr<Jws> jws = parseJws(token);
    ASSERT_TRUE(jws.ok());
    absl::StatusOr<TokenFacts> facts =
        checkClaims(jws->claims, rules(), kNow, true);
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ(facts->subject, "user-1");
    EXPECT_EQ(facts->client_id, "app");
    EXPECT_EQ(facts->issuer, kIssuer);
    EXPECT_EQ(facts->expires_at, kNow + 300);
    EXPECT_EQ(facts->scopes,
              (std::vector<std::string>{"halvoro:read", "tasks"}));
  }
}

TEST(JwtTest, RefusesForgedAndMisfitTokens) {
  TestKey rsa("RS256"), other_rsa("RS256"), ec("ES256"), ed("EdDSA");
  auto keys = keySet(testing::jwks({{"rsa", &rsa}, {"ec", &ec}, {"ed", &ed}}));
  const std::string good = rsa.sign({{"kid", "rsa"}}, claims());
  // Header and payload without the signature, cut at the last dot. It serves as the token with too
  // few parts and as the bytes that the EC key signs below.
  const std::string input = good.substr(0, good.rfind('.'));

  // HS256 keyed with the public key, as a confused verifier would check it.
  const std::string pem = rsa.publicPem();
  json hs_header = {{"alg", "HS256"}, {"kid", "rsa"}};
  const std::string hs_input =
      base64Url(hs_header.dump()) + "." + base64Url(claims().dump());
  unsigned char mac[32];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()),
       reinterpret_cast<const unsigned char*>(hs_input.data()), hs_input.size(),
       mac, &mac_size);
  const std::string hs256 =
      hs_input + "." +
      base64Url(std::string(reinterpret_cast<char*>(mac), mac_size));

  std::string flipped = good;
  // Swapping 'A' for 'B', or any other character for 'A', makes sure the text changes. The
  // character is taken from before the end because the last one of a base64url text can hold
  // unused bits, and altering those need not alter a decoded byte.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';

  // The cases follow the order of the checks. A bad form, algorithm, typ or crit is reported by
  // parseJws before a key is looked up, which is why some of these tokens can carry the dummy
  // signature "x". The altered payload only gains a trailing space: it is still the same JSON with
  // valid claims, so nothing but the signature can refuse it. The long token has 20000 characters,
  // above the limit of 16 KiB (16384).
  const struct {
    const char* name;
    std::string token;
    const char* want;
  } kCases[] = {
      {"signed by another key", other_rsa.sign({{"kid", "rsa"}}, claims()),
       "signature does not verify"},
      {"signature altered", flipped, "signature does not verify"},
      {"payload altered",
       base64Url(json{{"alg", "RS256"}, {"kid", "rsa"}}.dump()) + "." +
           base64Url(json(claims()).dump() + " ") +
           good.substr(good.rfind('.')),
       "signature does not verify"},
      {"alg none", testing::rawJws({{"alg", "none"}}, claims(), ""),
       "token algorithm is not allowed"},
      {"alg none with kid",
       testing::rawJws({{"alg", "none"}, {"kid", "rsa"}}, claims(), "x"),
       "token algorithm is not allowed"},
      {"HS256 with the public key as secret", hs256,
       "token algorithm is not allowed"},
      {"RS512", testing::rawJws({{"alg", "RS512"}}, claims(), "x"),
       "token algorithm is not allowed"},
      {"ES256 token on the RSA key's kid",
       testing::rawJws({{"alg", "ES256"}, {"kid", "rsa"}}, claims(),
                       ec.signature(input)),
       "the kid's key does not fit the token's algorithm"},
      {"unknown kid", rsa.sign({{"kid", "nope"}}, claims()),
       "no key has the token's kid"},
      {"typ JWT", rsa.sign({{"kid", "rsa"}, {"typ", "JWT"}}, claims()),
       "token typ is not at+jwt"},
      {"crit", rsa.sign({{"kid", "rsa"}, {"crit", {"exp"}}}, claims()),
       "token header has crit"},
      {"two parts", input, "token is not a JWS in compact form"},
      {"five parts (JWE)", "a.b.c.d.e", "token is not a JWS in compact form"},
      {"padding", good + "=", "token is not valid base64url"},
      {"header not JSON", base64Url("nope") + good.substr(good.find('.')),
       "token header is not a JSON object"},
      {"payload an array",
       testing::rawJws({{"alg", "RS256"}}, json::array({1}), "x"),
       "token payload is not a JSON object"},
      {"too long", std::string(20000, 'a'), "token is too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.token, *keys), c.want);
  }
}

TEST(JwtTest, KidChoosesTheKeyAndItsAbsenceNeedsOneFittingKey) {
  TestKey a("ES256"), b("ES256"), ed("EdDSA");
  // Two keys fit ES256 and one fits EdDSA, so the same set shows both the ambiguous and the
  // unambiguous case of a token without a kid.
  auto two = keySet(testing::jwks({{"a", &a}, {"b", &b}, {"ed", &ed}}));
  EXPECT_EQ(verdict(b.sign({{"kid", "b"}}, claims()), *two), "");
  EXPECT_EQ(verdict(b.sign({}, claims()), *two),
            "token has no kid and several keys fit");
  // Ed25519 is the only key of its kind, so it needs no kid.
  EXPECT_EQ(verdict(ed.sign({}, claims()), *two), "");
  auto one = keySet(testing::jwks({{"", &a}}));
  EXPECT_EQ(verdict(a.sign({}, claims()), *one), "");
  // A key whose own alg names another algorithm is not used for this one.
  json set = json::parse(testing::jwks({{"a", &a}}));
  // Only the alg member changes; the key material is still the P-256 key that signed the token.
  // The expected message is about fit and not about an unknown kid, so the key must stay in the
  // set for its kid to be found.
  set["keys"][0]["alg"] = "ES384";
  EXPECT_EQ(verdict(a.sign({{"kid", "a"}}, claims()), *keySet(set.dump())),
            "the kid's key does not fit the token's algorithm");
}

TEST(JwtTest, TypMayBeEitherSpellingOrAbsent) {
  TestKey key("RS256");
  auto keys = keySet(testing::jwks({{"k", &key}}));
  // The upper-case spelling shows that typ is compared without regard to case.
  for (const char* typ : {"at+jwt", "AT+JWT", "application/at+jwt"}) {
    SCOPED_TRACE(typ);
    EXPECT_EQ(verdict(key.sign({{"kid", "k"}, {"typ", typ}}, claims()), *keys),
              "");
  }
  EXPECT_EQ(verdict(key.sign({{"kid", "k"}}, claims()), *keys), "");
}

TEST(JwtTest, ClaimsAreChecked) {
  const struct {
    const char* name;
    // merge_patch follows JSON Merge Patch: a null removes the member, and an array replaces the
    // old value whole instead of being merged into it.
    json changes;  // merged into claims(); null removes a claim
    // The leeway limits differ by one second between the two claims. With 60 seconds, exp = kNow -
    // 60 is already expired while kNow - 59 passes, so the token is valid while now < exp +
    // leeway. For nbf the limit itself passes: kNow + 60 is accepted and kNow + 61 is not. An exp
    // of 1e300 does not fit int64_t and must still count as far in the future.
    const char* want;
  } kCases[] = {
      {"as issued", json::object(), ""},
      {"another issuer",
       {{"iss", "https://evil.example"}},
       "token issuer is not trusted"},
      {"issuer with a trailing slash",
       {{"iss", "https://as.example/"}},
       "token issuer is not trusted"},
      {"no iss", {{"iss", nullptr}}, "token has no iss"},
      {"another audience",
       {{"aud", "https://mcp.example/other"}},
       "token is meant for another audience"},
      {"audience list with ours",
       {{"aud", {"https://x.example", kResource}}},
       ""},
      {"audience list without ours",
       {{"aud", {"https://x.example"}}},
       "token is meant for another audience"},
      {"audience a number",
       {{"aud", 7}},
       "aud is not a string or an array of strings"},
      {"no aud", {{"aud", nullptr}}, "token has no aud"},
      {"no exp", {{"exp", nullptr}}, "token has no exp"},
      {"exp a string", {{"exp", "soon"}}, "exp is not a number"},
      {"expired beyond the leeway", {{"exp", kNow - 60}}, "token has expired"},
      {"expired within the leeway", {{"exp", kNow - 59}}, ""},
      {"fractional exp", {{"exp", kNow + 0.5}}, ""},
      {"huge exp", {{"exp", 1e300}}, ""},
      {"not yet valid beyond the leeway",
       {{"nbf", kNow + 61}},
       "token is not valid yet"},
      {"not yet valid within the leeway", {{"nbf", kNow + 60}}, ""},
      {"sub a number", {{"sub", 5}}, "sub is not a string"},
      {"scope a list", {{"scope", {"a", "b"}}}, "scope is not a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's changes do not reach the next.
    json merged = claims();
    merged.merge_patch(c.changes);
    absl::StatusOr<TokenFacts> facts = checkClaims(merged, rules(), kNow, true);
    EXPECT_EQ(facts.ok() ? "" : std::string(facts.status().message()), c.want);
  }
  // Introspection answers may leave iss, aud and exp out.
  EXPECT_TRUE(checkClaims(json{{"active", true}}, rules(), kNow, false).ok());
  // Not being required spares only a missing claim; an aud that is present must still match.
  EXPECT_FALSE(checkClaims(json{{"aud", "x"}}, rules(), kNow, false).ok());
}

TEST(JwtTest, KeySetTakesOnlyUsableSigningKeys) {
  TestKey rsa("RS256"), small("RS256", 1024), ec("ES256");
  json set = json::parse(
      testing::jwks({{"ok", &rsa}, {"small", &small}, {"ec", &ec}}));
  set["keys"].push_back(
      {{"kty", "oct"}, {"k", base64Url("secret")}, {"kid", "oct"}});
  json enc = rsa.jwk("enc");
  // The same RSA key as "ok", so its use is the only ground for leaving it out.
  enc["use"] = "enc";
  set["keys"].push_back(enc);
  json off_curve = ec.jwk("off");
  // 32 bytes is the right length for a P-256 coordinate, so the length alone does not rule this
  // key out; the point has to be checked against the curve.
  off_curve["y"] = base64Url(std::string(32, '\x01'));
  set["keys"].push_back(off_curve);
  set["keys"].push_back(
      {{"kty", "EC"}, {"crv", "P-384"}, {"x", "AA"}, {"y", "AA"}});
  // An entry that is not even an object is skipped like an unusable key and does not fail the
  // whole set.
  set["keys"].push_back("not a key");
  auto keys = keySet(set.dump());
  EXPECT_EQ(keys->size(), 2u);  // "ok" and "ec"

  // Here the set itself is malformed: not an object, no keys member, keys not an array, or no JSON
  // at all.
  for (const char* bad : {"[]", "{}", "{\"keys\":{}}", "nope", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(KeySet::FromJwks(bad).ok());
  }
}

TEST(JwtTest, Base64UrlIsStrict) {
  EXPECT_EQ(*decodeBase64Url("aGk"), "hi");
  EXPECT_EQ(*decodeBase64Url(""), "");
  // The characters stand for 62, 63 and 60, so the bits are 111110 111111 111100: two bytes, fb
  // and ff, and two zero bits left over. It also covers both characters in which base64url differs
  // from plain base64.
  EXPECT_EQ(*decodeBase64Url("-_8"), "\xfb\xff");
  // A lone "a" carries 6 bits, too few for a byte. The others hold padding, characters of the
  // plain base64 alphabet, a space or a newline.
  for (const char* bad : {"aGk=", "a+b/", "a", "a b", "a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeBase64Url(bad).ok());
  }
}

}  // namespace
}  // namespace halvoro::mcp
