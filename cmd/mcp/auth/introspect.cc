/*
 * Decides whether an opaque token is valid by posting it to the authorization server and holding
 * the reply to the local claim rules. check tries the two answer stores, then joins a request
 * already running for the same hash, and only then starts its own. withEndpoint supplies the
 * address, judge turns the reply into an outcome and a keeping time, and finish stores it and
 * wakes the waiters. One mutex guards the stores, the waiting lists and the discovery state;
 * waiting callbacks run after it is released, so they may call check again.
 */
#include "cmd/mcp/auth/introspect.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/auth/keys.h"

namespace halvoro::mcp {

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
      options_(options),
      valid_(options.max_entries),
      refused_(options.max_refusals) {}

std::optional<CheckOutcome> Introspector::Answers::find(const std::string& hash,
                                                        Time now) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  if (now < it->second.until) return it->second.outcome;
  erase(it);
  return std::nullopt;
}

// Entries age by insertion: find does not move an entry, so a full store drops the one put in
// earliest, however often it was read. With max_entries_ at 2, putting a, b and c leaves b and c.
void Introspector::Answers::put(const std::string& hash, CheckOutcome outcome,
                                Time until) {
  if (max_entries_ == 0) return;
  // A refreshed hash must not hold two places in order_, or the older place would later evict the
  // fresh answer.
  if (auto old = entries_.find(hash); old != entries_.end()) erase(old);
  order_.push_back(hash);
  entries_[hash] = Entry{.outcome = std::move(outcome),
                         .until = until,
                         .age = std::prev(order_.end())};
  while (entries_.size() > max_entries_) erase(entries_.find(order_.front()));
}

void Introspector::Answers::erase(
    std::unordered_map<std::string, Entry>::iterator it) {
  // The list node goes first because its iterator lives in the map entry that the next line
  // destroys.
  order_.erase(it->second.age);
  entries_.erase(it);
}

void Introspector::prefetch() {
  withEndpoint([](const std::string&, const std::string&) {});
}

void Introspector::check(std::string_view token, CheckDone done) {
  std::string hash = sha256(token);
  {
    std::unique_lock<std::mutex> lock(mu_);
    const Time now = clock_.steady();
    std::optional<CheckOutcome> kept = valid_.find(hash, now);
    if (!kept) kept = refused_.find(hash, now);
    if (kept) {
      lock.unlock();
      done(*std::move(kept));
      return;
    }
    auto asked = asking_.find(hash);
    if (asked != asking_.end()) {
      asked->second.push_back(std::move(done));
      return;
    }
    // Tested after the join above, so the limit counts distinct tokens, not checks. With 16 tokens
    // in flight a 17th is turned away, while another check of one of the 16 still waits for its
    // answer.
    if (asking_.size() >= options_.max_in_flight) {
      lock.unlock();
      done(CheckOutcome::unavailable(
          "too many tokens are being introspected at once", 1));
      return;
    }
    // Creating the entry under the same lock as the lookups makes this check the only one to send
    // a request for the hash; finish removes it.
    asking_[hash].push_back(std::move(done));
  }
  // The token is copied because the caller's view may be gone by the time the endpoint is known.
  withEndpoint([this, hash, token = std::string(token)](
                   const std::string& endpoint, const std::string& error) {
    if (endpoint.empty()) {
      // A zero keeping time means the failure is not stored, so the next check of this token tries
      // again.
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
      // The wait is measured from the start of the last attempt. With retry at 5 s and a failed
      // attempt begun at second 100, a call at 103 gets the stored error at once and one at 105
      // starts a new attempt.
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
      // Once set, the endpoint is not looked up again, since withEndpoint starts discovery only
      // while it is empty.
      endpoint_ = metadata->introspection_endpoint;
      metadata_error_.clear();
    }
    discovering_ = false;
    waiters.swap(endpoint_waiters_);
    endpoint = endpoint_;
    error = metadata_error_;
  }
  for (EndpointDone& done : waiters) done(endpoint, error);
}

// Leaves *keep untouched for every unavailable outcome, so the caller must start it at zero; only
// a 200 reply holding a JSON object gives an answer worth keeping.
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
  if (active == doc->end() || !active->is_boolean() || !active->get<bool>()) {
    return CheckOutcome::invalid("token is not active");
  }
  // An answer without aud could be about a token meant for anyone.
  if (!doc->contains("aud")) return CheckOutcome::invalid("token has no aud");
  const int64_t now = clock_.unix_seconds();
  // With required false, a missing iss or exp passes, but one that is present must still satisfy
  // the rules.
  absl::StatusOr<TokenFacts> facts =
      checkClaims(*doc, rules_, now, /*required=*/false);
  if (!facts.ok())
    return CheckOutcome::invalid(std::string(facts.status().message()));
  if (facts->expires_at > 0) {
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
    // The waiting list is removed and the answer stored under one lock, so a check in between
    // cannot miss both and send a second request.
    auto it = asking_.find(hash);
    if (it != asking_.end()) {
      waiters.swap(it->second);
      asking_.erase(it);
    }
    if (keep > std::chrono::steady_clock::duration::zero()) {
      const Time now = clock_.steady();
      if (outcome.kind == CheckOutcome::Kind::kValid) {
        valid_.put(hash, outcome, now + keep);
      } else if (outcome.kind == CheckOutcome::Kind::kInvalid) {
        // A refusal gets the shorter of the two times: with the default 60 s max_age and 10 s
        // refusal_age it is kept for 10 s.
        refused_.put(hash, outcome,
                     now + std::min<std::chrono::steady_clock::duration>(
                               keep, options_.refusal_age));
      }
    }
  }
  for (CheckDone& done : waiters) done(outcome);
}

}  // namespace halvoro::mcp
