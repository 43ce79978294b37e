// A bearer token through the JWT checks: whatever its bytes, parsing never
// throws or crashes, and no token passes a key it was not signed with.
#include <memory>
#include <string>

#include "cmd/mcp/auth/jwt.h"
#include "fuzz/fuzz_target.h"

namespace {

// A public key whose private half nobody has.
constexpr char kJwks[] =
    R"({"keys":[{"kty":"RSA","kid":"k1","e":"AQAB","n":")"
    "uE6JdyZi9P9cw2A63M_"
    "MVawRmg6d5ib4tUrPO8WpiojvM3HNjAps84dkoR1zTlRQ4kQn1kWTaBxfeN2ak2E3Psv03XkFd"
    "YQEQLb7bctpr3pd0b4VnxWh4r4RtApyFCbH4aXSLYB4450ccvE3dEeVO0gj0q01TaQUbRvhMfB"
    "5NfuAxQuFuKlhOO9YJgmmlYm1Aq4-"
    "oMc7HKtG08QSWLwDjBwkz9uH01eGQ9wNeCGtNcKTfVATQ0jv7U3glrOFUJI8FFqsjeIpyh-"
    "NAZl2nCy_raOTGKugekI_"
    "0DrQUzzLT8lN3CJddgeCk4WuFTDRzu7S3CiBDMkpmuzgLVdUG8upfQ"
    R"("}]})";

}  // namespace

HALVORO_FUZZ_TARGET(jws) {
  static const std::shared_ptr<const halvoro::mcp::KeySet> keys =
      *halvoro::mcp::KeySet::FromJwks(kJwks);
  FUZZ_CHECK(keys->size() == 1);
  absl::StatusOr<halvoro::mcp::Jws> jws = halvoro::mcp::parseJws(data);
  if (!jws.ok()) return;
  FUZZ_CHECK(jws->claims.is_object());
  FUZZ_CHECK(!keys->verify(*jws).ok());
  const halvoro::mcp::ClaimRules rules{.issuers = {"https://auth.example"}};
  (void)halvoro::mcp::checkClaims(jws->claims, rules, 1700000000, true);
}
