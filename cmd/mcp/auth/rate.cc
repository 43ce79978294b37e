/*
 * Limits callers with one token bucket each: a request takes a token, and tokens come back at
 * policy_.rate per second up to the burst. The buckets are spread over shards by the caller's
 * hash, each with its own mutex, and are refilled only when their caller returns. take() gives the
 * decision that rateLimitHeaders() turns into header texts.
 */
#include "cmd/mcp/auth/rate.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace halvoro::mcp {
namespace {

int64_t wholeSecondsUp(double seconds) {
  return static_cast<int64_t>(std::ceil(std::max(seconds, 0.0) - 1e-9));
}

}  // namespace

RateLimiter::RateLimiter(RatePolicy policy, size_t max_callers, Clock clock)
    : policy_(policy),
      max_per_shard_(std::max<size_t>(1, max_callers / kShards)),
      clock_(std::move(clock)) {}

RateDecision RateLimiter::take(std::string_view caller) {
  Shard& shard = shards_[std::hash<std::string_view>{}(caller) % kShards];
  const auto now = clock_.steady();
  const double burst = static_cast<double>(policy_.burst);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.buckets.find(std::string(caller));
  if (it == shard.buckets.end()) {
    // Room is made before the insertion, so the new caller's own bucket cannot be the one dropped.
    if (shard.buckets.size() >= max_per_shard_) makeRoom(shard, now);
    it = shard.buckets
             .emplace(std::string(caller), Bucket{.tokens = burst, .last = now})
             .first;
  }
  Bucket& bucket = it->second;
  // `now` is read before the lock is taken, so another thread may have stored a later time; the
  // clamp below then counts the negative span as zero.
  const double elapsed =
      std::chrono::duration<double>(now - bucket.last).count();
  // With burst 10 and rate 2, a bucket at 0.5 tokens holds 6.5 after 3 seconds. The request leaves
  // 5.5, so remaining is 5 and reset_seconds is 2.25.
  bucket.tokens =
      std::min(burst, bucket.tokens + std::max(elapsed, 0.0) * policy_.rate);
  bucket.last = now;
  RateDecision decision;
  decision.allowed = bucket.tokens >= 1;
  if (decision.allowed) {
    bucket.tokens -= 1;
  } else {
    decision.retry_after_seconds = (1 - bucket.tokens) / policy_.rate;
  }
  decision.remaining = static_cast<int64_t>(std::floor(bucket.tokens));
  decision.reset_seconds = (burst - bucket.tokens) / policy_.rate;
  return decision;
}

size_t RateLimiter::callers() {
  size_t n = 0;
  for (Shard& shard : shards_) {
    // Shards are locked one after another, so under load the sum need not match any single moment.
    std::lock_guard<std::mutex> lock(shard.mu);
    n += shard.buckets.size();
  }
  return n;
}

// Called with shard.mu held and the shard full.
void RateLimiter::makeRoom(Shard& shard,
                           std::chrono::steady_clock::time_point now) {
  // After this long without a request a bucket is full again, so dropping it changes nothing: a
  // returning caller starts with a full one anyway.
  const auto refill = std::chrono::duration<double>(
      static_cast<double>(policy_.burst) / policy_.rate);
  std::erase_if(shard.buckets, [&](const auto& entry) {
    return std::chrono::duration<double>(now - entry.second.last) >= refill;
  });
  if (shard.buckets.size() < max_per_shard_) return;
  // Every caller is busy: forget the quietest eighth at once, so that a run
  // of new callers does not sort the shard each time.
  using Item = std::pair<std::chrono::steady_clock::time_point, std::string>;
  std::vector<Item> ages;
  ages.reserve(shard.buckets.size());
  for (const auto& [key, bucket] : shard.buckets)
    ages.emplace_back(bucket.last, key);
  const size_t drop = std::max<size_t>(1, ages.size() / 8);
  // Puts the `drop` oldest entries in front without sorting the rest. With 80 buckets 10 go; below
  // 16 just one does.
  std::nth_element(ages.begin(), ages.begin() + (drop - 1), ages.end());
  for (size_t i = 0; i < drop; ++i) shard.buckets.erase(ages[i].second);
}

RateLimitHeaders rateLimitHeaders(const RatePolicy& policy,
                                  const RateDecision& decision) {
  // The time an empty bucket needs to fill: burst 10 at rate 2 gives w=5. Fast rates still give at
  // least 1.
  const int64_t window = std::max<int64_t>(
      1, wholeSecondsUp(static_cast<double>(policy.burst) / policy.rate));
  RateLimitHeaders headers;
  headers.policy = absl::StrCat("\"caller\";q=", policy.burst, ";w=", window);
  headers.limit = absl::StrCat("\"caller\";r=", decision.remaining,
                               ";t=", wholeSecondsUp(decision.reset_seconds));
  if (!decision.allowed) {
    headers.retry_after = absl::StrCat(
        std::max<int64_t>(1, wholeSecondsUp(decision.retry_after_seconds)));
  }
  return headers;
}

}  // namespace halvoro::mcp
