/*
 * Decides whether a bearer token is accepted and which token the backend calls will carry.
 * Create() validates the settings and builds either a key cache for local JWT checks or an
 * introspector, plus an exchanger when configured. check() runs the chosen check and passes its
 * outcome through forBackend(), which exchanges the token or requires that it names the backend as
 * well. Results arrive through callbacks that point into this object and its parts, so the fetcher
 * has to stop before the rest goes away. The free functions at the end map token scopes to tool
 * scopes and back.
 */
#include "cmd/mcp/auth/verifier.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/auth/exchange.h"
#include "cmd/mcp/auth/introspect.h"
#include "cmd/mcp/auth/jwt.h"
#include "cmd/mcp/auth/keys.h"

namespace halvoro::mcp {

struct Verifier::Parts {
  VerifierSettings settings;
  Clock clock;
  ClaimRules rules;
  std::unique_ptr<KeyCache> keys;
  std::unique_ptr<Introspector> introspector;
  std::unique_ptr<TokenExchanger> exchanger;
  // Last, so that it stops first: its thread calls into the two above.
  std::unique_ptr<Fetcher> fetcher;
};

absl::StatusOr<std::unique_ptr<Verifier>> Verifier::Create(
    VerifierSettings settings, Clock clock) {
  if (settings.authorization_servers.empty()) {
    return absl::InvalidArgumentError(
        "checking tokens needs an authorization server");
  }
  // One bad entry refuses the whole configuration. Keys, tokens and client secrets travel to these
  // servers, so plain http is accepted only when the traffic stays on the machine.
  for (const std::string& server : settings.authorization_servers) {
    absl::StatusOr<Url> url = parseUrl(server);
    if (!url.ok() || (!url->tls && !isLoopbackUrlHost(url->host))) {
      return absl::InvalidArgumentError(absl::StrCat(
          "authorization server ", server,
          " is not an https URL (plain http only to a loopback address)"));
    }
  }
  if (settings.resource.empty()) {
    return absl::InvalidArgumentError(
        "checking tokens needs the endpoint's public URL");
  }
  if (settings.leeway_seconds < 0 || settings.leeway_seconds > 60) {
    return absl::InvalidArgumentError(
        "the clock leeway must be 0 to 60 seconds");
  }
  if (settings.keys_max_age.count() <= 0) {
    return absl::InvalidArgumentError("the keys' longest age must be above 0");
  }
  if (settings.mode == AuthMode::kIntrospect &&
      (settings.client_id.empty() || settings.client_secret.empty())) {
    return absl::InvalidArgumentError(
        "introspection needs a client id and secret");
  }
  // Required in exchange mode too, where it is the audience asked for; otherwise it is what
  // forBackend() looks for in the token.
  if (settings.backend_audience.empty()) {
    return absl::InvalidArgumentError(
        "checking tokens needs the backend's audience: the caller's token is "
        "never passed on as it is");
  }
  if (settings.backend_token == BackendToken::kExchange &&
      (settings.client_id.empty() || settings.client_secret.empty())) {
    return absl::InvalidArgumentError(
        "token exchange needs a client id and secret");
  }
  absl::StatusOr<std::unique_ptr<Fetcher>> fetcher =
      Fetcher::Create(settings.ca_file, settings.limits);
  if (!fetcher.ok()) return fetcher.status();

  // The parts live on the heap, so the references to the fetcher held by the cache, introspector
  // and exchanger stay valid when the pointer moves into the Verifier.
  auto parts = std::make_unique<Parts>();
  parts->rules = ClaimRules{.issuers = settings.authorization_servers,
                            .audience = settings.resource,
                            .leeway_seconds = settings.leeway_seconds};
  parts->clock = clock;
  parts->fetcher = *std::move(fetcher);
  if (settings.mode == AuthMode::kJwt) {
    parts->keys = std::make_unique<KeyCache>(
        *parts->fetcher, settings.authorization_servers, clock,
        KeyCache::Intervals{.max_age = settings.keys_max_age});
    parts->keys->prefetch();
  } else {
    // Introspection asks only the first configured server, while the rules passed along still list
    // every issuer.
    parts->introspector = std::make_unique<Introspector>(
        *parts->fetcher, settings.authorization_servers.front(), parts->rules,
        settings.client_id, settings.client_secret, clock,
        Introspector::Options{});
    parts->introspector->prefetch();
  }
  if (settings.backend_token == BackendToken::kExchange) {
    parts->exchanger = std::make_unique<TokenExchanger>(
        *parts->fetcher, settings.authorization_servers,
        settings.backend_audience, settings.client_id, settings.client_secret,
        clock, TokenExchanger::Options{});
  }
  // Moved last, since the steps above still read the settings.
  parts->settings = std::move(settings);
  return std::unique_ptr<Verifier>(new Verifier(std::move(parts)));
}

Verifier::Verifier(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Stops the fetcher while the other parts are still whole, because a late callback may reach any
// of them.
Verifier::~Verifier() { parts_->fetcher.reset(); }

void Verifier::check(std::string_view token, CheckDone done) {
  if (token.empty()) return done(CheckOutcome::invalid("token is empty"));
  // The callback owns a copy of the token: the view may dangle by the time an answer comes back
  // from the network.
  CheckDone then = [this, token = std::string(token),
                    done = std::move(done)](CheckOutcome outcome) mutable {
    forBackend(token, std::move(outcome), std::move(done));
  };
  if (parts_->introspector)
    return parts_->introspector->check(token, std::move(then));
  checkJwt(token, std::move(then));
}

void Verifier::forBackend(const std::string& token, CheckOutcome outcome,
                          CheckDone done) {
  if (outcome.kind != CheckOutcome::Kind::kValid) return done(outcome);
  if (parts_->exchanger) {
    return parts_->exchanger->exchange(token, std::move(outcome.facts),
                                       std::move(done));
  }
  // Here the caller's token itself would be sent on, so it must name both audiences. With resource
  // "R" and backend audience "B", aud ["R", "B"] passes, while ["R"] is refused even though the
  // check before it succeeded.
  const std::vector<std::string>& aud = outcome.facts.audiences;
  if (std::find(aud.begin(), aud.end(), parts_->settings.backend_audience) ==
      aud.end()) {
    return done(
        CheckOutcome::invalid("token is not meant for the Halvoro server too"));
  }
  outcome.backend_token = token;
  done(std::move(outcome));
}

void Verifier::checkJwt(std::string_view token, CheckDone done) {
  absl::StatusOr<Jws> parsed = parseJws(token);
  if (!parsed.ok()) {
    return done(CheckOutcome::invalid(std::string(parsed.status().message())));
  }
  // iss is read before the signature is verified, only to pick the key set. Nothing else from the
  // claims is used until verify() succeeds.
  auto iss = parsed->claims.find("iss");
  if (iss == parsed->claims.end() || !iss->is_string()) {
    return done(CheckOutcome::invalid("token has no iss"));
  }
  const std::string issuer = iss->get<std::string>();
  const auto& issuers = parts_->rules.issuers;
  // Refusing unknown issuers here means that a forged iss cannot start a fetch or choose whose
  // keys are used.
  if (std::find(issuers.begin(), issuers.end(), issuer) == issuers.end()) {
    return done(CheckOutcome::invalid("token issuer is not trusted"));
  }
  // Shared because the judge lambda is copied into both callbacks, which can run after this
  // function has returned.
  auto jws = std::make_shared<const Jws>(*std::move(parsed));
  Parts& parts = *parts_;
  // With the keys at hand: the signature, then the claims. False, with
  // `outcome` unset, when no key of the set fits the token and `unsure`: the
  // set may lack a key the server has.
  auto judge = [&parts, jws](const KeySet& keys, bool unsure,
                             CheckOutcome* outcome) {
    absl::Status signature = keys.verify(*jws);
    if (absl::IsNotFound(signature) && unsure) return false;
    if (!signature.ok()) {
      *outcome = CheckOutcome::invalid(std::string(signature.message()));
      return true;
    }
    // Claims are judged only after the signature holds, so their error texts describe what the
    // issuer really signed.
    absl::StatusOr<TokenFacts> facts =
        checkClaims(jws->claims, parts.rules, parts.clock.unix_seconds(), true);
    *outcome =
        facts.ok()
            ? CheckOutcome::valid(*std::move(facts))
            : CheckOutcome::invalid(std::string(facts.status().message()));
    return true;
  };
  // The first round takes the keys as they are cached, which settles tokens with a known kid. It
  // passes unsure as true, so a missing key leads to a second round rather than a refusal.
  parts.keys->keys(
      issuer, false,
      [&parts, issuer, judge,
       done = std::move(done)](const KeyCache::Keys& keys) {
        if (!keys.set)
          return done(CheckOutcome::unavailable(keys.error, keys.retry_after));
        CheckOutcome outcome;
        if (judge(*keys.set, true, &outcome)) return done(std::move(outcome));
        // Asks for a refresh, since the server may have rotated its keys. This runs inside the
        // first callback, which is why the key cache must not hold its lock while calling back.
        parts.keys->keys(
            issuer, true, [judge, done](const KeyCache::Keys& keys) {
              if (!keys.set)
                return done(
                    CheckOutcome::unavailable(keys.error, keys.retry_after));
              CheckOutcome outcome;
              // A fresh set that still lacks the kid is conclusive, and the token is invalid. With
              // a set that is not fresh the question stays open, and the outcome is unavailable
              // instead.
              if (judge(*keys.set, !keys.fresh, &outcome))
                return done(std::move(outcome));
              // The set is older than a refetch may be made: the kid may be one
              // the server has just rotated in, so the caller should come back.
              done(
                  CheckOutcome::unavailable("no key has the token's kid; the "
                                            "keys cannot be fetched again "
                                            "yet",
                                            keys.retry_after));
            });
      });
}

ToolScopeGrant Verifier::grant(
    const TokenFacts& facts,
    const std::vector<std::string_view>& tool_scopes) const {
  return grantedToolScopes(facts.scopes, parts_->settings.scope_prefix,
                           tool_scopes);
}

// Works out which tool scopes a token grants. With prefix "p:", token scopes "p:write p:read x"
// and tool scopes read, write, admin, the grant is read and write, in the order of tool_scopes.
// Adding "p:all" sets `all` and grants admin too.
ToolScopeGrant grantedToolScopes(
    const std::vector<std::string>& token_scopes, std::string_view prefix,
    const std::vector<std::string_view>& tool_scopes) {
  ToolScopeGrant grant;
  std::vector<bool> granted(tool_scopes.size(), false);
  for (std::string_view scope : token_scopes) {
    // substr() stops at the end of a scope shorter than the prefix, so such a scope compares
    // unequal and is skipped. With an empty prefix every scope passes, a bare "all" included.
    if (scope.substr(0, prefix.size()) != prefix) continue;
    scope.remove_prefix(prefix.size());
    if (scope == "all") grant.all = true;
    for (size_t i = 0; i < tool_scopes.size(); ++i) {
      if (tool_scopes[i] == scope) granted[i] = true;
    }
  }
  // Collecting through the flags keeps a scope repeated in the token from being granted twice.
  for (size_t i = 0; i < tool_scopes.size(); ++i) {
    if (grant.all || granted[i]) grant.scopes.emplace_back(tool_scopes[i]);
  }
  return grant;
}

// Does the reverse of the prefix stripping above: read and write with prefix "p:" give "p:read
// p:write", and an empty list gives an empty string.
std::string challengeScopes(const std::vector<std::string_view>& tool_scopes,
                            std::string_view prefix) {
  std::string out;
  for (std::string_view scope : tool_scopes) {
    absl::StrAppend(&out, out.empty() ? "" : " ", std::string(prefix),
                    std::string(scope));
  }
  return out;
}

}  // namespace halvoro::mcp
