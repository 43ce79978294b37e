/*
 * Trades a caller's token for a backend token and shares one answer among callers that ask at the
 * same time. exchange() picks the authorization server, then serves an unexpired result from
 * cache_ or adds the caller to the asking_ entry for the token's hash; only the caller that opened
 * the entry goes on through withEndpoint() and ask(). The answer passes through judge() to
 * finish(), which may store it and then calls the waiters. mu_ guards the cache, the waiting lists
 * and the discovery state, and is released before callbacks run because they may lock it again.
 */
#include "cmd/mcp/auth/exchange.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/auth/introspect.h"

namespace halvoro::mcp {
namespace {

constexpr std::string_view kAccessTokenType =
    "urn:ietf:params:oauth:token-type:access_token";

// An error text of the authorization server's, cut and cleaned to printable
// ASCII so that it fits a header and a log line.
std::string cleaned(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    out.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? c : '?');
  }
  return out;
}

}  // namespace

// The target goes out twice, as "resource" and as "audience", with the same value. The fields are
// only views, so the arguments must live until formEncode() has built its own string.
std::string exchangeForm(std::string_view subject_token,
                         std::string_view audience, std::string_view scopes) {
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
      {"subject_token", subject_token},
      {"subject_token_type", kAccessTokenType},
      {"requested_token_type", kAccessTokenType},
      {"resource", audience},
      {"audience", audience}};
  if (!scopes.empty()) fields.emplace_back("scope", scopes);
  return formEncode(fields);
}

TokenExchanger::TokenExchanger(Fetcher& fetcher,
                               std::vector<std::string> issuers,
                               std::string audience, std::string client_id,
                               std::string client_secret, Clock clock,
                               Options options)
    : fetcher_(fetcher),
      audience_(std::move(audience)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      clock_(std::move(clock)),
      options_(options) {
  for (std::string& issuer : issuers) {
    // Each Server has its own allocation, so its address stays fixed while discovery callbacks
    // hold references to it.
    servers_.push_back(
        std::make_unique<Server>(Server{.issuer = std::move(issuer)}));
  }
}

TokenExchanger::Server* TokenExchanger::serverFor(const std::string& issuer) {
  for (auto& server : servers_) {
    if (server->issuer == issuer) return server.get();
  }
  // An introspection answer may name no issuer: the first server made it.
  return issuer.empty() && !servers_.empty() ? servers_.front().get() : nullptr;
}

// Ends in exactly one of three ways under the lock: a cached result, a place among the waiters of
// a running exchange, or a new exchange.
void TokenExchanger::exchange(std::string_view token, TokenFacts facts,
                              CheckDone done) {
  Server* server = serverFor(facts.issuer);
  if (server == nullptr) {
    return done(CheckOutcome::forbidden(
        "the token's issuer cannot issue tokens for the Halvoro server"));
  }
  std::string hash = sha256(token);
  // Joins the scopes with single spaces: {"read", "write"} becomes "read write", and no scopes
  // give an empty string, which exchangeForm() leaves out.
  std::string scopes;
  for (const std::string& scope : facts.scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes.append(scope);
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = cache_.find(hash); it != cache_.end()) {
      if (clock_.steady() < it->second.until) {
        CheckOutcome outcome = CheckOutcome::valid(std::move(facts));
        outcome.backend_token = it->second.token;
        // The lock is dropped before the callback, which may call exchange() again on this thread
        // and would then block on mu_.
        lock.unlock();
        return done(std::move(outcome));
      }
      // An expired entry leaves both the list and the map. The list node goes first because its
      // iterator is stored in the map entry.
      order_.erase(it->second.age);
      cache_.erase(it);
    }
    Asking& asking = asking_[hash];
    asking.waiters.emplace_back(std::move(facts), std::move(done));
    // A second waiter means that an exchange for this hash is already under way; finish() will
    // call this one as well.
    if (asking.waiters.size() > 1) return;
  }
  // The token is copied into the closure because the caller's view may be gone by the time
  // discovery ends.
  withEndpoint(*server, [this, server, hash, token = std::string(token),
                         scopes = std::move(scopes)] {
    ask(*server, hash, token, scopes);
  });
}

// With a known endpoint `then` runs at once. During a discovery it queues, and otherwise it starts
// one if the last began at least `retry` ago. With 5 s, after a failed attempt begun at t=0, a
// call at t=3 runs `then` at once and ask() reports the stored error; a call at t=5 tries again.
void TokenExchanger::withEndpoint(Server& server, std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (server.endpoint.empty()) {
      if (server.discovering) {
        server.waiters.push_back(std::move(then));
        return;
      }
      const auto now = clock_.steady();
      if (!server.last_discovery ||
          now - *server.last_discovery >= options_.retry) {
        server.discovering = true;
        server.last_discovery = now;
        server.waiters.push_back(std::move(then));
        // This call is made with mu_ held and its callback locks mu_, so the callback must not run
        // inside the call.
        discoverMetadata(
            fetcher_, server.issuer,
            [this, &server](absl::StatusOr<ServerMetadata> metadata) {
              std::vector<std::function<void()>> waiters;
              {
                std::lock_guard<std::mutex> lock(mu_);
                if (!metadata.ok()) {
                  server.error = std::string(metadata.status().message());
                } else if (metadata->token_endpoint.empty()) {
                  server.error = absl::StrCat("metadata of ", server.issuer,
                                              " has no token_endpoint");
                } else {
                  server.endpoint = metadata->token_endpoint;
                  server.error.clear();
                }
                server.discovering = false;
                // The list is taken over under the lock and run after it, since each waiter leads
                // to ask(), which locks mu_.
                waiters.swap(server.waiters);
              }
              for (auto& waiter : waiters) waiter();
            });
        return;
      }
    }
  }
  then();
}

void TokenExchanger::ask(Server& server, const std::string& hash,
                         const std::string& token, const std::string& scopes) {
  std::string endpoint, error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint = server.endpoint;
    error = server.error;
  }
  // No endpoint means that discovery failed, now or within the retry interval. The zero `keep`
  // stops finish() from caching the failure.
  if (endpoint.empty()) {
    return finish(
        hash,
        CheckOutcome::unavailable(absl::StrCat("token exchange: ", error)), {});
  }
  fetcher_.postForm(endpoint, exchangeForm(token, audience_, scopes),
                    client_id_, client_secret_,
                    [this, hash](FetchResult answer) {
                      std::chrono::steady_clock::duration keep{};
                      const CheckOutcome outcome = judge(answer, &keep);
                      finish(hash, outcome, keep);
                    });
}

// Sorts the answer in order: no answer is unavailable, a 4xx with a JSON object is a refusal, and
// any other status but 200 is unavailable. Only then is the token read. `keep` is written only for
// a usable lifetime, so the caller must start it at zero.
CheckOutcome TokenExchanger::judge(
    const FetchResult& answer,
    std::chrono::steady_clock::duration* keep) const {
  if (!answer.answered()) {
    return CheckOutcome::unavailable(
        absl::StrCat("token exchange: ", answer.error));
  }
  absl::StatusOr<nlohmann::json> doc = parseJsonObject(answer.body);
  if (answer.status >= 400 && answer.status < 500 && doc.ok()) {
    // A refusal, with the server's reason: OAuth's error and description.
    auto text = [&](const char* name) {
      auto it = doc->find(name);
      return it != doc->end() && it->is_string() ? it->get<std::string>()
                                                 : std::string();
    };
    // Builds the reason from whichever parts exist: "invalid_target" and "unknown resource" give
    // "invalid_target: unknown resource", and a body with neither gives "HTTP status 400".
    std::string why = cleaned(text("error"));
    if (const std::string description = text("error_description");
        !description.empty()) {
      absl::StrAppend(&why, why.empty() ? "" : ": ", cleaned(description));
    }
    if (why.empty()) why = absl::StrCat("HTTP status ", answer.status);
    return CheckOutcome::forbidden(absl::StrCat(
        "the authorization server issued no token for the Halvoro server (",
        why, ")"));
  }
  if (answer.status != 200) {
    return CheckOutcome::unavailable(
        absl::StrCat("token exchange answered HTTP status ", answer.status));
  }
  if (!doc.ok()) {
    return CheckOutcome::unavailable(
        "token exchange answer is not a JSON object");
  }
  auto access = doc->find("access_token");
  if (access == doc->end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    return CheckOutcome::unavailable(
        "token exchange answer has no access_token");
  }
  // A token of another kind (a JWT assertion, say) is no bearer token for
  // the backend.
  if (auto type = doc->find("token_type");
      type != doc->end() &&
      !(type->is_string() && (type->get<std::string>() == "Bearer" ||
                              type->get<std::string>() == "bearer"))) {
    return CheckOutcome::unavailable(
        "token exchange issued a token that is not a bearer token");
  }
  // The facts stay empty here because one answer may serve several callers; finish() puts in each
  // waiter's own.
  CheckOutcome outcome = CheckOutcome::valid({});
  outcome.backend_token = access->get<std::string>();
  if (auto expires = doc->find("expires_in");
      expires != doc->end() && expires->is_number()) {
    // With expires_in 300 and `early` 30 the token is kept for 270 s. With 20 the result is -10,
    // so `keep` stays zero and the token is handed out but not cached.
    const double seconds =
        expires->get<double>() - static_cast<double>(options_.early.count());
    // The upper bound keeps the conversion to the clock's integer ticks in range: 1e9 s is 1e18
    // ns, which fits in 64 bits. A longer lifetime also leaves `keep` at zero.
    if (seconds > 0 && seconds < 1e9) {
      *keep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds));
    }
  }
  return outcome;
}

// Removing the asking_ entry and storing the result happen under one lock, so a caller arriving at
// that moment finds either the entry to wait on or the cached token, and does not start a second
// exchange.
void TokenExchanger::finish(const std::string& hash,
                            const CheckOutcome& outcome,
                            std::chrono::steady_clock::duration keep) {
  std::vector<std::pair<TokenFacts, CheckDone>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = asking_.find(hash); it != asking_.end()) {
      waiters.swap(it->second.waiters);
      asking_.erase(it);
    }
    if (outcome.kind == CheckOutcome::Kind::kValid &&
        keep > std::chrono::steady_clock::duration::zero() &&
        options_.max_entries > 0) {
      if (auto old = cache_.find(hash); old != cache_.end()) {
        // An entry being replaced gives up its list node first, so that order_ holds one node per
        // cached hash.
        order_.erase(old->second.age);
        cache_.erase(old);
      }
      order_.push_back(hash);
      cache_[hash] = Issued{.token = outcome.backend_token,
                            .until = clock_.steady() + keep,
                            .age = std::prev(order_.end())};
      // Age is the time of insertion, as a cache hit does not move an entry. With a limit of
      // 10000, storing the 10001st token drops the front one.
      while (cache_.size() > options_.max_entries) {
        cache_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  for (auto& [facts, done] : waiters) {
    // Each waiter gets its own copy of the outcome, because the callback takes it by move.
    CheckOutcome each = outcome;
    if (each.kind == CheckOutcome::Kind::kValid) each.facts = std::move(facts);
    done(std::move(each));
  }
}

}  // namespace halvoro::mcp
