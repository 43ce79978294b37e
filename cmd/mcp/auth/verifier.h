#ifndef HALVORO_CMD_MCP_AUTH_VERIFIER_H_
#define HALVORO_CMD_MCP_AUTH_VERIFIER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/mcp/auth/clock.h"
#include "cmd/mcp/auth/fetch.h"
#include "cmd/mcp/auth/outcome.h"

namespace halvoro::mcp {

// The tool scopes (names from the tool table) a token's scopes grant: each
// token scope that starts with `prefix` grants the tool scope named by the
// rest, when `tool_scopes` has it; "<prefix>all" grants every one. Other scopes
// grant nothing.
struct ToolScopeGrant {
  bool all = false;
  std::vector<std::string> scopes{};  // in the order of `tool_scopes`; all of
                                      // them when `all`
};
ToolScopeGrant grantedToolScopes(
    const std::vector<std::string>& token_scopes, std::string_view prefix,
    const std::vector<std::string_view>& tool_scopes);

enum class AuthMode {
  kJwt,         // tokens are JWTs signed with the servers' published keys
  kIntrospect,  // tokens are opaque; the first server introspects them
};

// What the backend calls made for a valid token carry.
enum class BackendToken {
  // A token the authorization server issues for the backend in exchange
  // for the caller's (RFC 8693), with this endpoint's client credentials.
  kExchange,
  // The caller's own token, only when its aud names the backend too (a
  // server that issues one token for both resources, RFC 8707).
  kForward,
};

struct VerifierSettings {
  AuthMode mode = AuthMode::kJwt;
  // Issuer identifiers, exactly as the tokens' iss and the servers' metadata
  // spell them. https, or http to a loopback address.
  std::vector<std::string> authorization_servers{};
  std::string resource{};  // this endpoint's public URL; aud must contain it
  std::string scope_prefix{};  // e.g. "halvoro:"; see grantedToolScopes()
  std::string ca_file{};       // empty: the system's roots
  // This endpoint's own credentials at the servers: for introspection (at
  // the first) and token exchange.
  std::string client_id{};
  std::string client_secret{};
  BackendToken backend_token = BackendToken::kExchange;
  // The backend's resource identifier: what an exchanged token is asked
  // for, and what a forwarded token's aud must name besides `resource`.
  std::string backend_audience{};
  FetchLimits limits{};
  int64_t leeway_seconds = 60;  // for exp and nbf, at most 60
  // jwt: the longest a key set is used before it is fetched again.
  std::chrono::seconds keys_max_age{3600};
};

// Checks bearer tokens for this endpoint in one of the two modes. Made once
// at start-up; check() may then be called from any thread at once.
class Verifier {
 public:
  // Refuses settings that cannot work: no server, a server URL that is not
  // https (or http to loopback), no resource, no backend audience, a leeway
  // outside 0..60, missing client credentials in introspect mode or for
  // token exchange, an unreadable CA file. Starts fetching the keys (jwt)
  // or the metadata (introspect) at once.
  static absl::StatusOr<std::unique_ptr<Verifier>> Create(
      VerifierSettings settings, Clock clock = {});

  // Stops the fetching thread; checks still waiting are never answered.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Checks `token` (the text after "Bearer ") and calls `done` exactly once:
  // on the calling thread when the answer needs no network (a cached
  // answer, keys at hand, a malformed token), else later on the verifier's
  // own thread. A valid outcome carries the token for the backend calls
  // (see BackendToken); a token that is valid here but gets none is
  // forbidden, or unavailable while the server cannot be asked. `done` must
  // not block, and must post any real work to its own executor. Never
  // blocks; never logs the token.
  void check(std::string_view token, CheckDone done);

  // grantedToolScopes() of a valid token's scopes with the settings' prefix.
  ToolScopeGrant grant(const TokenFacts& facts,
                       const std::vector<std::string_view>& tool_scopes) const;

 private:
  struct Parts;
  explicit Verifier(std::unique_ptr<Parts> parts);
  void checkJwt(std::string_view token, CheckDone done);
  // Adds the backend's token to a valid outcome for `token`.
  void forBackend(const std::string& token, CheckOutcome outcome,
                  CheckDone done);
  std::unique_ptr<Parts> parts_;
};

// The token scopes that grant `tool_scopes` (each with the prefix),
// separated by spaces: the scope="…" of a challenge, which asks for those
// and nothing more.
std::string challengeScopes(const std::vector<std::string_view>& tool_scopes,
                            std::string_view prefix);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_VERIFIER_H_
