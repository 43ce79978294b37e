/*
 * Turns an opaque token into a CheckOutcome by posting it to the server's introspection endpoint,
 * with a cache and request sharing in front. check() answers from cache_, joins the callers
 * waiting in asking_, or goes through withEndpoint(), which looks up the endpoint first if it is
 * not known. The HTTP answer then passes through judge() to finish(), which may store it and wakes
 * the waiters. One mutex guards all the changing state, and callbacks run after it is released, so
 * a callback may call check() again.
 */
#include "cmd/mcp/auth/introspect.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/auth/keys.h"

namespace halvoro::mcp {

// The digest is raw bytes that may include zeros, so its length is passed explicitly. check() uses
// it as the key of both cache_ and asking_.
std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

Introspector::Introspector(Fetcher& fetcher, std::string issuer,
                           ClaimRules rules, std::string client_id,
                           std::string client_secret, Clock clock,
                           Options options)
    : fetcher_(fetcher),
      issuer_(std::move(issuer)),
      rules_(std::move(rules)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      clock_(std::move(clock)),
      options_(options) {}

// Only the side effect of withEndpoint() is wanted, so the callback is empty. A check() made
// meanwhile joins the same lookup.
void Introspector::prefetch() {
  withEndpoint([](const std::string&, const std::string&) {});
}

void Introspector::check(std::string_view token, CheckDone done) {
  std::string hash = sha256(token);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = cache_.find(hash); it != cache_.end()) {
      if (clock_.steady() < it->second.until) {
        // Copied before unlocking, since another thread may erase the entry once mu_ is free.
        CheckOutcome outcome = it->second.outcome;
        lock.unlock();
        done(std::move(outcome));
        return;
      }
      // The iterator lives inside the cache entry, so the place in order_ has to go first.
      order_.erase(it->second.age);
      cache_.erase(it);
    }
    std::vector<CheckDone>& waiting = asking_[hash];
    waiting.push_back(std::move(done));
    // The first caller sends the request and later ones only leave their callback. The entry stays
    // until finish() removes it, so each path below has to end there.
    if (waiting.size() > 1) return;
  }
  // The token is copied because the caller's view may be gone when the callback runs.
  withEndpoint([this, hash, token = std::string(token)](
                   const std::string& endpoint, const std::string& error) {
    if (endpoint.empty()) {
      // The empty duration is zero, so this failure is not kept and a later check() asks again.
      return finish(hash, CheckOutcome::unavailable(error), {});
    }
    fetcher_.postForm(
        endpoint,
        formEncode({{"token", token}, {"token_type_hint", "access_token"}}),
        client_id_, client_secret_, [this, hash](FetchResult answer) {
          std::chrono::steady_clock::duration keep{};
          CheckOutcome outcome = judge(answer, &keep);
          finish(hash, std::move(outcome), keep);
        });
  });
}

void Introspector::withEndpoint(EndpointDone done) {
  std::string endpoint, error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (endpoint_.empty()) {
      if (discovering_) {
        endpoint_waiters_.push_back(std::move(done));
        return;
      }
      const auto now = clock_.steady();
      // Counted from the start of the last attempt. With retry at 5 s and a failed attempt begun
      // at 100 s, a call at 103 s gets the stored error at once and one at 105 s starts a new
      // attempt.
      if (!last_discovery_ || now - *last_discovery_ >= options_.retry) {
        discovering_ = true;
        last_discovery_ = now;
        endpoint_waiters_.push_back(std::move(done));
        discoverMetadata(fetcher_, issuer_,
                         [this](absl::StatusOr<ServerMetadata> metadata) {
                           discovered(std::move(metadata));
                         });
        return;
      }
    }
    endpoint = endpoint_;
    error = metadata_error_;
  }
  done(endpoint, error);
}

void Introspector::discovered(absl::StatusOr<ServerMetadata> metadata) {
  std::vector<EndpointDone> waiters;
  std::string endpoint, error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!metadata.ok()) {
      metadata_error_ = std::string(metadata.status().message());
    } else if (metadata->introspection_endpoint.empty()) {
      metadata_error_ = absl::StrCat("metadata of ", issuer_,
                                     " has no introspection_endpoint");
    } else {
      endpoint_ = metadata->introspection_endpoint;
      metadata_error_.clear();
    }
    discovering_ = false;
    // Done under the same lock that clears discovering_, so a caller is either in this batch or
    // sees the result.
    waiters.swap(endpoint_waiters_);
    endpoint = endpoint_;
    error = metadata_error_;
  }
  for (EndpointDone& done : waiters) done(endpoint, error);
}

// Returns that come before *keep is set leave the caller's zero in place, so trouble at the server
// is not cached, while a refusal of the token is.
CheckOutcome Introspector::judge(
    const FetchResult& answer,
    std::chrono::steady_clock::duration* keep) const {
  if (!answer.answered()) {
    return CheckOutcome::unavailable(
        absl::StrCat("introspection: ", answer.error));
  }
  if (answer.status != 200) {
    return CheckOutcome::unavailable(
        absl::StrCat("introspection answered HTTP status ", answer.status));
  }
  absl::StatusOr<nlohmann::json> doc = parseJsonObject(answer.body);
  if (!doc.ok()) {
    return CheckOutcome::unavailable(
        "introspection answer is not a JSON object");
  }
  *keep = options_.max_age;
  auto active = doc->find("active");
  // A missing active, or one of another type such as the string "true", counts as inactive.
  if (active == doc->end() || !active->is_boolean() || !active->get<bool>()) {
    return CheckOutcome::invalid("token is not active");
  }
  const int64_t now = clock_.unix_seconds();
  absl::StatusOr<TokenFacts> facts =
      checkClaims(*doc, rules_, now, /*required=*/false);
  if (!facts.ok())
    return CheckOutcome::invalid(std::string(facts.status().message()));
  if (facts->expires_at > 0) {
    // Leeway can accept a token already past its exp, hence the floor of 0. An exp 20 s ahead
    // gives 20 s instead of the default 60; one 5 s past gives 0, which finish() does not store.
    const std::chrono::seconds left(
        std::max<int64_t>(facts->expires_at - now, 0));
    *keep = std::min<std::chrono::steady_clock::duration>(*keep, left);
  }
  return CheckOutcome::valid(*std::move(facts));
}

void Introspector::finish(const std::string& hash, CheckOutcome outcome,
                          std::chrono::steady_clock::duration keep) {
  std::vector<CheckDone> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = asking_.find(hash);
    if (it != asking_.end()) {
      waiters.swap(it->second);
      asking_.erase(it);
    }
    if (keep > std::chrono::steady_clock::duration::zero() &&
        outcome.kind != CheckOutcome::Kind::kUnavailable &&
        options_.max_entries > 0) {
      if (auto old = cache_.find(hash); old != cache_.end()) {
        order_.erase(old->second.age);
        cache_.erase(old);
      }
      order_.push_back(hash);
      cache_[hash] = Entry{.outcome = outcome,
                           .until = clock_.steady() + keep,
                           .age = std::prev(order_.end())};
      // Cache hits do not move an entry in order_, so eviction follows storing time, not use. With
      // a limit of 2, storing A, B and C drops A even if A was just read.
      while (cache_.size() > options_.max_entries) {
        cache_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  for (CheckDone& done : waiters) done(outcome);
}

}  // namespace halvoro::mcp
