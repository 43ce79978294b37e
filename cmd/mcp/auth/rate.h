#ifndef HALVORO_CMD_MCP_AUTH_RATE_H_
#define HALVORO_CMD_MCP_AUTH_RATE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/mcp/auth/clock.h"

namespace halvoro::mcp {

// Each caller's fair share: a bucket of `burst` calls that refills at
// `rate` calls a second.
struct RatePolicy {
  double rate = 1;    // > 0
  int64_t burst = 1;  // >= 1
};

// One call's verdict and what the rate limit headers say about it.
struct RateDecision {
  bool allowed = true;
  int64_t remaining = 0;           // whole calls left after this one
  double reset_seconds = 0;        // until the bucket is full again
  double retry_after_seconds = 0;  // refused: until one call is allowed again
};

// Token buckets by caller key (a token's subject, its client id, a hash of
// it), for at most `max_callers` callers: when more come, those whose bucket
// has refilled are forgotten first (a full bucket is what a new caller
// gets), then the longest quiet ones. Safe to use from any thread; each
// call takes one lock out of several, so that callers seldom wait on each
// other.
class RateLimiter {
 public:
  explicit RateLimiter(RatePolicy policy, size_t max_callers = 100000,
                       Clock clock = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one call from `caller`'s bucket when it holds one.
  RateDecision take(std::string_view caller);

  const RatePolicy& policy() const { return policy_; }
  size_t callers();  // how many buckets are kept now

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
  };
  struct Shard {
    std::mutex mu{};
    std::unordered_map<std::string, Bucket> buckets{};  // Guarded by mu.
  };
  static constexpr size_t kShards = 16;

  void makeRoom(Shard& shard, std::chrono::steady_clock::time_point now);

  const RatePolicy policy_;
  const size_t max_per_shard_;
  const Clock clock_;
  std::array<Shard, kShards> shards_;
};

// The header values for an answer under `policy` (IETF RateLimit fields,
// draft-ietf-httpapi-ratelimit-headers, quota policy named "caller"):
//   policy:      "caller";q=<burst>;w=<seconds to refill the whole bucket>
//   limit:       "caller";r=<remaining>;t=<seconds until full>
//   retry_after: whole seconds, at least 1, for a refused call; else empty.
struct RateLimitHeaders {
  std::string policy{};       // RateLimit-Policy
  std::string limit{};        // RateLimit
  std::string retry_after{};  // Retry-After
};
RateLimitHeaders rateLimitHeaders(const RatePolicy& policy,
                                  const RateDecision& decision);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_RATE_H_
