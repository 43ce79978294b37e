#ifndef HALVORO_CMD_MCP_AUTH_JWT_H_
#define HALVORO_CMD_MCP_AUTH_JWT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

// Access tokens as JWTs: the compact JWS form, public keys from a JWK set,
// signatures checked with OpenSSL, and the claims every checked token must
// carry. Error texts are short and name no secret, so that they can go out
// as an error_description.

namespace halvoro::mcp {

// What a valid token says about its bearer.
struct TokenFacts {
  std::string issuer{};     // iss; empty when an introspection answer has none
  std::string subject{};    // sub; may be empty
  std::string client_id{};  // may be empty
  std::vector<std::string> scopes{};  // scope split at spaces, in order
  int64_t expires_at = 0;  // exp in Unix seconds; 0 when none was given
  std::vector<std::string> audiences{};  // aud, one or several
};

// What the claims must say.
struct ClaimRules {
  std::vector<std::string> issuers{};  // iss must equal one of them
  std::string audience{};              // aud must contain it
  int64_t leeway_seconds = 60;         // for exp and nbf
};

// Checks iss, aud, exp and nbf of a claims object at Unix time `now` and
// takes out the facts. With `required` (JWTs) iss, aud and exp must be
// present; without it (introspection answers) each is checked when present.
// The error is InvalidArgument with the reason as its message.
absl::StatusOr<TokenFacts> checkClaims(const nlohmann::json& claims,
                                       const ClaimRules& rules, int64_t now,
                                       bool required);

// The signature algorithms taken; none, HS* and the rest are refused.
enum class JwsAlg { kRS256, kPS256, kES256, kEdDSA };

// A compact JWS taken apart and decoded; nothing about it is verified yet.
struct Jws {
  JwsAlg alg = JwsAlg::kRS256;
  std::string kid{};            // empty when the header has none
  nlohmann::json claims{};      // the payload, a JSON object
  std::string signing_input{};  // "<header>.<payload>" as sent
  std::string signature{};      // decoded
};

// Parses a token of at most 16 KiB. Refuses other forms (JWE included),
// algorithms outside JwsAlg, a "crit" header, and a "typ" other than at+jwt
// or application/at+jwt.
absl::StatusOr<Jws> parseJws(std::string_view token);

// The public signing keys of a JWK set; immutable, so one set may be used
// from many threads at once.
class KeySet {
 public:
  // Takes every key of the set that can verify one of JwsAlg: RSA of 2048
  // bits or more, EC P-256 and OKP Ed25519, whose "use" (when present) is
  // "sig". Skips the rest (symmetric keys always), so the set may be empty;
  // fails only when the text is not a JSON object with a "keys" array.
  static absl::StatusOr<std::shared_ptr<const KeySet>> FromJwks(
      std::string_view jwks);

  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  size_t size() const;

  // Verifies the token's signature with the key its kid names (without a
  // kid: the only key that fits its algorithm). NotFound when the set has no
  // key of that kid, so that a caller may fetch the keys again; otherwise
  // InvalidArgument with the reason.
  absl::Status verify(const Jws& jws) const;

 private:
  struct Key;
  KeySet();
  std::vector<Key> keys_;
};

// Base64url without padding, strictly: "=", "+" and "/" are refused.
absl::StatusOr<std::string> decodeBase64Url(std::string_view in);

// Parses `text` as a JSON object nested at most 32 levels; never throws.
absl::StatusOr<nlohmann::json> parseJsonObject(std::string_view text);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_JWT_H_
