/*
 * Reads signed JWTs, checks their signatures against a JSON key set, and holds their claims to
 * issuer, audience and time rules. parseJws only splits and decodes, so its claims are unproven
 * until KeySet::verify has chosen a key and checked the signature. checkClaims works on parsed
 * JSON alone, which lets introspection answers go through the same rules. KeySet::FromJwks builds
 * the OpenSSL keys once, and verify only reads them. Refusals travel as absl::Status, with
 * NotFound set apart for a token that no key matches.
 */
#include "cmd/mcp/auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/protocol/base64.h"
#include "cmd/mcp/protocol/json_depth.h"
#include "internal/config/openssl_ptr.h"

namespace halvoro::mcp {
namespace {

using json = nlohmann::json;

// Tested on the raw token before anything is decoded, which bounds the work one token can cause.
constexpr size_t kMaxTokenBytes = 16 * 1024;
constexpr size_t kMaxJsonDepth = 32;
constexpr int kMinRsaBits = 2048;
// The cost of an RSA verification grows with the modulus, so an oversized key is refused as well
// as a short one.
constexpr int kMaxRsaBits = 16384;

absl::Status invalid(std::string_view reason) {
  return absl::InvalidArgumentError(std::string(reason));
}

using Pkey = config::PkeyPtr;

// OpenSSL's error queue is per thread; a failure here must not leave entries
// for the next TLS operation on the same thread to find.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

enum class KeyKind { kRsa, kP256, kEd25519 };

// RS256 and PS256 share one kind because the same RSA key can serve both; only the JWK's own alg
// tells them apart, which KeySet::verify tests separately.
KeyKind kindFor(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::kRS256:
    case JwsAlg::kPS256:
      return KeyKind::kRsa;
    case JwsAlg::kES256:
      return KeyKind::kP256;
    case JwsAlg::kEdDSA:
      return KeyKind::kEd25519;
  }
  return KeyKind::kRsa;
}

// These spellings are compared with the alg member of a JWK, so they must match it exactly, case
// included.
std::string_view algName(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::kRS256:
      return "RS256";
    case JwsAlg::kPS256:
      return "PS256";
    case JwsAlg::kES256:
      return "ES256";
    case JwsAlg::kEdDSA:
      return "EdDSA";
  }
  return "";
}

// Builds a public key from an OpenSSL parameter array, or returns null on any failure. The array
// stays the caller's and must live until this returns.
Pkey fromParams(const char* type, OSSL_PARAM* params) {
  config::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Pkey(pkey);
}

// A JWK member holding base64url bytes; empty when absent or malformed.
std::string jwkBytes(const json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return "";
  // Malformed and absent members both come back empty, so the key builders need only test the
  // length.
  absl::StatusOr<std::string> bytes = decodeBase64Url(it->get<std::string>());
  return bytes.ok() ? *bytes : "";
}

// Reads the bytes as a big-endian unsigned number. The caller owns the result, which is null if
// allocation fails.
BIGNUM* bignum(const std::string& bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size()), nullptr);
}

Pkey rsaKey(const json& jwk) {
  const std::string n = jwkBytes(jwk, "n"), e = jwkBytes(jwk, "e");
  // The usual exponent AQAB decodes to the three bytes 01 00 01, which is 65537; anything over
  // eight bytes is refused.
  if (n.empty() || e.empty() || e.size() > 8) return nullptr;
  config::BignumPtr bn_n(bignum(n)), bn_e(bignum(e));
  config::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // An RSA exponent must be odd, and with an exponent of 1 the signature would equal the padded
  // message, so anyone could forge one.
  if (!bn_n || !bn_e || !bld || !BN_is_odd(bn_e.get()) ||
      BN_is_one(bn_e.get()) ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) !=
          1) {
    return nullptr;
  }
  config::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  Pkey key = fromParams("RSA", params.get());
  if (!key) return nullptr;
  // The size is taken from the built key rather than from the length of n, so leading zero bytes
  // cannot make a short modulus look long enough.
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < kMinRsaBits || bits > kMaxRsaBits) return nullptr;
  return key;
}

Pkey p256Key(const json& jwk) {
  const std::string x = jwkBytes(jwk, "x"), y = jwkBytes(jwk, "y");
  // JWK coordinates have a fixed width, leading zeros included, so a shorter value is malformed
  // rather than something to pad.
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The byte 04 marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + x + y;
  char group[] = "prime256v1";
  // The parameters point into group and point instead of copying them, so both must outlive the
  // fromParams call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  Pkey key = fromParams("EC", params);
  if (!key) return nullptr;
  // The point must lie on the curve.
  config::PkeyCtxPtr check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

Pkey ed25519Key(const json& jwk) {
  const std::string x = jwkBytes(jwk, "x");
  // A raw Ed25519 public key is exactly 32 bytes.
  if (x.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr,
      reinterpret_cast<const unsigned char*>(x.data()), x.size()));
}

std::string stringMember(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// JWS's ES256 signature is r and s, 32 bytes each; OpenSSL verifies DER.
std::string ecdsaDer(std::string_view raw) {
  // A signature already in DER form, or of any other length, is refused here as an empty result.
  if (raw.size() != 64) return "";
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  config::EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // On success sig takes ownership of r and s, so they are freed by hand only on this failure
  // path; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return "";
  }
  // The first call only measures. The second writes and moves its pointer past the end, which is
  // why it gets out and not the string's own pointer.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return "";
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

bool verifyWith(EVP_PKEY* key, JwsAlg alg, std::string_view input,
                std::string_view signature) {
  // Declared first so that it is destroyed last, after the contexts below have been freed.
  ClearErrors clear;
  std::string der;
  if (alg == JwsAlg::kES256) {
    der = ecdsaDer(signature);
    if (der.empty()) return false;
    // signature now views der, which is why der is declared at function scope and not inside this
    // block.
    signature = der;
  }
  config::MdCtxPtr ctx(EVP_MD_CTX_new());
  // pctx belongs to ctx and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, so OpenSSL requires a null digest for it; the other three
  // algorithms use SHA-256.
  const EVP_MD* md = alg == JwsAlg::kEdDSA ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return false;
  }
  if (alg == JwsAlg::kRS256 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // PS256 fixes both the MGF1 hash and the salt length, here the digest's 32 bytes, so a signature
  // made with another salt length fails.
  if (alg == JwsAlg::kPS256 &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  return EVP_DigestVerify(
             ctx.get(),
             reinterpret_cast<const unsigned char*>(signature.data()),
             signature.size(),
             reinterpret_cast<const unsigned char*>(input.data()),
             input.size()) == 1;
}

// A JSON number as whole Unix seconds (fractions dropped).
bool numericDate(const json& value, int64_t* out) {
  if (value.is_number_integer()) {
    // An unsigned value above the int64 maximum would turn negative when converted.
    // 18446744073709551615 therefore becomes the maximum, a date far ahead, and not -1.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() >
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = std::numeric_limits<int64_t>::max();
    } else {
      *out = value.get<int64_t>();
    }
    return true;
  }
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return false;
  // Converting a double outside int64 is undefined in C++. The bound 9.2e18 lies just below 2^63,
  // about 9.223e18, so what reaches the cast fits; 1700.9 becomes 1700 and -0.5 becomes -1.
  if (d >= 9.2e18) {
    *out = std::numeric_limits<int64_t>::max();
  } else if (d <= -9.2e18) {
    *out = std::numeric_limits<int64_t>::min();
  } else {
    *out = static_cast<int64_t>(std::floor(d));
  }
  return true;
}

// Saturating, so that dates near the ends of int64 cannot wrap around.
int64_t addSeconds(int64_t a, int64_t b) {
  // The test is rearranged so that it cannot overflow itself: for a = max - 10 and b = 60, a
  // exceeds max - 60 and the result is max.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

// Accepts a single string or an array in which one element equals the audience exactly. An empty
// array matches nothing and is refused.
absl::Status checkAudience(const json& aud, const std::string& audience) {
  if (aud.is_string()) {
    if (aud.get<std::string>() == audience) return absl::OkStatus();
  } else if (aud.is_array()) {
    for (const json& each : aud) {
      if (!each.is_string())
        return invalid("aud is not a string or an array of strings");
      if (each.get<std::string>() == audience) return absl::OkStatus();
    }
  } else {
    return invalid("aud is not a string or an array of strings");
  }
  return invalid("token is meant for another audience");
}

// An absent claim leaves *out as it was and is no error, but a present one of another type is
// refused, JSON null included.
absl::Status optionalString(const json& claims, const char* name,
                            std::string* out) {
  auto it = claims.find(name);
  if (it == claims.end()) return absl::OkStatus();
  if (!it->is_string()) return invalid(absl::StrCat(name, " is not a string"));
  *out = it->get<std::string>();
  return absl::OkStatus();
}

std::vector<std::string> splitScopes(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    // At the last word find returns npos, which min turns into the text's length. Runs of spaces
    // give no empty scopes: "a  b" yields a and b.
    const size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

// One usable public key. FromJwks stores only entries whose pkey was built, so verify can use it
// without a null test.
struct KeySet::Key {
  std::string kid;
  KeyKind kind = KeyKind::kRsa;
  std::string alg;  // the JWK's own "alg"; empty when it has none
  Pkey pkey{};
};

KeySet::KeySet() = default;
// Defined here because destroying the stored keys needs the full type of Key, which only this
// source file has.
KeySet::~KeySet() = default;
size_t KeySet::size() const { return keys_.size(); }

// Unusable entries are skipped instead of failing the whole set, so one key of an unfamiliar type
// does not disable the rest. A set left with no keys is still returned, and verify then answers
// NotFound.
absl::StatusOr<std::shared_ptr<const KeySet>> KeySet::FromJwks(
    std::string_view jwks) {
  ClearErrors clear;
  absl::StatusOr<json> doc = parseJsonObject(jwks);
  if (!doc.ok())
    return absl::InvalidArgumentError("key set is not a JSON object");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) {
    return absl::InvalidArgumentError("key set has no keys array");
  }
  std::shared_ptr<KeySet> set(new KeySet);
  for (const json& jwk : *keys) {
    if (!jwk.is_object()) continue;
    const std::string use = stringMember(jwk, "use");
    // A use that is present but not a string reads as empty and so skips the key; a key without
    // use is accepted.
    if (jwk.contains("use") && use != "sig") continue;
    const std::string kty = stringMember(jwk, "kty");
    const std::string crv = stringMember(jwk, "crv");
    Key key{.kid = stringMember(jwk, "kid"), .alg = stringMember(jwk, "alg")};
    if (kty == "RSA") {
      key.kind = KeyKind::kRsa;
      key.pkey = rsaKey(jwk);
    } else if (kty == "EC" && crv == "P-256") {
      key.kind = KeyKind::kP256;
      key.pkey = p256Key(jwk);
    } else if (kty == "OKP" && crv == "Ed25519") {
      key.kind = KeyKind::kEd25519;
      key.pkey = ed25519Key(jwk);
    }
    // An unsupported kty or crv leaves pkey null, just as a failed build does, so both are dropped
    // here.
    if (key.pkey) set->keys_.push_back(std::move(key));
  }
  return std::shared_ptr<const KeySet>(std::move(set));
}

// Picks one key and tries only that one. The token's algorithm must fit the key's type and any alg
// the key declares, so a token cannot have a key used under another algorithm.
absl::Status KeySet::verify(const Jws& jws) const {
  const KeyKind kind = kindFor(jws.alg);
  auto fits = [&](const Key& key) {
    return key.kind == kind && (key.alg.empty() || key.alg == algName(jws.alg));
  };
  const Key* chosen = nullptr;
  if (!jws.kid.empty()) {
    bool known = false;
    // Several keys may share a kid, so the search goes on past one that does not fit and takes the
    // first that does. known remembers that the kid was seen, which separates a wrong algorithm
    // from an unknown kid.
    for (const Key& key : keys_) {
      if (key.kid != jws.kid) continue;
      known = true;
      if (fits(key)) {
        chosen = &key;
        break;
      }
    }
    if (!known) return absl::NotFoundError("no key has the token's kid");
    if (!chosen)
      return invalid("the kid's key does not fit the token's algorithm");
  } else {
    for (const Key& key : keys_) {
      if (!fits(key)) continue;
      // Without a kid the choice must be unambiguous: one fitting RSA key is used, but two are
      // refused and neither is tried.
      if (chosen) return invalid("token has no kid and several keys fit");
      chosen = &key;
    }
    if (!chosen)
      return absl::NotFoundError("no key fits the token's algorithm");
  }
  if (!verifyWith(chosen->pkey.get(), jws.alg, jws.signing_input,
                  jws.signature)) {
    return invalid("signature does not verify");
  }
  return absl::OkStatus();
}

absl::StatusOr<Jws> parseJws(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return invalid("token is too long");
  const size_t first = token.find('.');
  const size_t second =
      first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. In "aaa.bbb.ccc" they stand at 3 and 7, so the payload is the 3
  // characters from position 4.
  if (second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos) {
    return invalid("token is not a JWS in compact form");
  }
  absl::StatusOr<std::string> header_text =
      decodeBase64Url(token.substr(0, first));
  absl::StatusOr<std::string> payload_text =
      decodeBase64Url(token.substr(first + 1, second - first - 1));
  absl::StatusOr<std::string> signature =
      decodeBase64Url(token.substr(second + 1));
  if (!header_text.ok() || !payload_text.ok() || !signature.ok()) {
    return invalid("token is not valid base64url");
  }
  absl::StatusOr<json> header = parseJsonObject(*header_text);
  if (!header.ok()) return invalid("token header is not a JSON object");

  Jws jws;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string())
    return invalid("token header has no alg");
  // A closed, case-sensitive list: "none" and the HMAC algorithms end in the refusal below, before
  // any key is looked at.
  const std::string name = alg->get<std::string>();
  if (name == "RS256") {
    jws.alg = JwsAlg::kRS256;
  } else if (name == "PS256") {
    jws.alg = JwsAlg::kPS256;
  } else if (name == "ES256") {
    jws.alg = JwsAlg::kES256;
  } else if (name == "EdDSA") {
    jws.alg = JwsAlg::kEdDSA;
  } else {
    return invalid("token algorithm is not allowed");
  }
  // crit lists extensions the receiver must understand; none are handled here, so its mere
  // presence is a refusal.
  if (header->contains("crit")) return invalid("token header has crit");
  // typ may be absent. When present it must name an access token, compared without regard to case,
  // so an ordinary "JWT" is refused.
  if (auto typ = header->find("typ"); typ != header->end()) {
    std::string type = typ->is_string() ? typ->get<std::string>() : "";
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (type != "at+jwt" && type != "application/at+jwt") {
      return invalid("token typ is not at+jwt");
    }
  }
  if (auto kid = header->find("kid"); kid != header->end()) {
    if (!kid->is_string()) return invalid("token kid is not a string");
    jws.kid = kid->get<std::string>();
  }
  absl::StatusOr<json> claims = parseJsonObject(*payload_text);
  if (!claims.ok()) return invalid("token payload is not a JSON object");
  jws.claims = *std::move(claims);
  // The signature covers the encoded text, header and payload with the dot between them, so it is
  // cut from the token as received; JSON written out again could differ in bytes.
  jws.signing_input = std::string(token.substr(0, second));
  jws.signature = *std::move(signature);
  return jws;
}

// Stops at the first failing claim. required decides whether iss, aud and exp may be missing; nbf,
// sub, client_id and scope are optional either way.
absl::StatusOr<TokenFacts> checkClaims(const json& claims,
                                       const ClaimRules& rules, int64_t now,
                                       bool required) {
  TokenFacts facts;
  if (auto iss = claims.find("iss"); iss != claims.end()) {
    if (!iss->is_string()) return invalid("iss is not a string");
    facts.issuer = iss->get<std::string>();
    // Issuers are compared as whole strings with no normalising, so even a trailing slash makes a
    // difference.
    if (std::find(rules.issuers.begin(), rules.issuers.end(), facts.issuer) ==
        rules.issuers.end()) {
      return invalid("token issuer is not trusted");
    }
  } else if (required) {
    return invalid("token has no iss");
  }
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (absl::Status s = checkAudience(*aud, rules.audience); !s.ok()) return s;
    if (aud->is_string()) {
      facts.audiences.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const json& one : *aud) {
        // checkAudience stops at its first match, so an element after it may still be something
        // other than a string.
        if (one.is_string()) facts.audiences.push_back(one.get<std::string>());
      }
    }
  } else if (required) {
    return invalid("token has no aud");
  }
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!numericDate(*exp, &facts.expires_at))
      return invalid("exp is not a number");
    // The leeway extends the life but its end is excluded: with exp 1000 and a leeway of 60, 1059
    // passes and 1060 is refused.
    if (now >= addSeconds(facts.expires_at, rules.leeway_seconds)) {
      return invalid("token has expired");
    }
  } else if (required) {
    return invalid("token has no exp");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    int64_t not_before = 0;
    if (!numericDate(*nbf, &not_before)) return invalid("nbf is not a number");
    // The leeway is added to now, so nbf 1000 with a leeway of 60 passes from 940 on, while 939 is
    // too early.
    if (addSeconds(now, rules.leeway_seconds) < not_before) {
      return invalid("token is not valid yet");
    }
  }
  if (absl::Status s = optionalString(claims, "sub", &facts.subject); !s.ok())
    return s;
  if (absl::Status s = optionalString(claims, "client_id", &facts.client_id);
      !s.ok()) {
    return s;
  }
  std::string scope;
  if (absl::Status s = optionalString(claims, "scope", &scope); !s.ok())
    return s;
  facts.scopes = splitScopes(scope);
  return facts;
}

absl::StatusOr<std::string> decodeBase64Url(std::string_view in) {
  std::string text;
  text.reserve(in.size() + 3);
  for (char c : in) {
    // The standard alphabet and padding are refused before translation; otherwise '+' and '-'
    // would both be accepted for the same value.
    if (c == '+' || c == '/' || c == '=') {
      return absl::InvalidArgumentError("not base64url");
    }
    text.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Four characters carry three bytes, so a remainder of one holds only 6 bits and cannot encode a
  // byte.
  if (text.size() % 4 == 1) return absl::InvalidArgumentError("not base64url");
  if (text.empty()) return std::string();
  // Restores the padding the standard decoder gets: a remainder of 2 adds two '=', 3 adds one, and
  // the outer modulo makes 0 add none.
  text.append((4 - text.size() % 4) % 4, '=');
  return decodeBase64(text);
}

absl::StatusOr<json> parseJsonObject(std::string_view text) {
  // Depth is tested on the raw text before parsing, so input that fails the limit never reaches
  // the parser.
  if (!jsonDepthWithin(text, kMaxJsonDepth)) {
    return absl::InvalidArgumentError("JSON nested too deep");
  }
  // With exceptions off, a syntax error gives a discarded value, which the next test turns into a
  // status.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return absl::InvalidArgumentError("not a JSON object");
  }
  return doc;
}

}  // namespace halvoro::mcp
