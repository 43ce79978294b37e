/*
 * Drives the rate limiter with a clock that moves when a test says so, which makes refill, retry
 * and reset times exact numbers. The bucket, eviction and thread tests build their own limiter,
 * spend calls through take() and read the decisions or the bucket count. The header test needs no
 * limiter and feeds ready-made decisions to rateLimitHeaders().
 */
#include "cmd/mcp/auth/rate.h"

#include <string>
#include <thread>
#include <vector>

#include "cmd/mcp/auth/auth_testing.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using testing::FakeClock;

TEST(RateTest, EachCallerHasABucketThatRefills) {
  FakeClock clock;
  RateLimiter limiter({.rate = 2, .burst = 3}, 1000, clock.clock());
  for (int i = 0; i < 3; ++i) {
    RateDecision d = limiter.take("alice");
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 2 - i);
  }
  // The fourth call finds an empty bucket. At 2 calls a second, one call is back after 1 / 2 = 0.5
  // s and all three after 3 / 2 = 1.5 s.
  RateDecision refused = limiter.take("alice");
  EXPECT_FALSE(refused.allowed);
  EXPECT_DOUBLE_EQ(refused.retry_after_seconds, 0.5);
  EXPECT_DOUBLE_EQ(refused.reset_seconds, 1.5);
  // Others are not held back by her.
  EXPECT_TRUE(limiter.take("bob").allowed);
  clock.advance(std::chrono::seconds(1));  // two calls back
  EXPECT_TRUE(limiter.take("alice").allowed);
  EXPECT_TRUE(limiter.take("alice").allowed);
  EXPECT_FALSE(limiter.take("alice").allowed);
  clock.advance(std::chrono::seconds(100));  // never more than the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take("alice").allowed);
  EXPECT_FALSE(limiter.take("alice").allowed);
}

TEST(RateTest, HeaderTexts) {
  const struct {
    RatePolicy policy;
    RateDecision decision;
    const char* policy_header;
    const char* limit_header;
    const char* retry_after;
  } kCases[] = {
      {{.rate = 2, .burst = 10},
       {.allowed = true, .remaining = 9, .reset_seconds = 0.5},
       "\"caller\";q=10;w=5",
       "\"caller\";r=9;t=1",
       ""},
      {{.rate = 0.5, .burst = 1},
       {.allowed = false,
        .remaining = 0,
        .reset_seconds = 1.2,
        .retry_after_seconds = 1.2},
       "\"caller\";q=1;w=2",
       "\"caller\";r=0;t=2",
       "2"},
      {{.rate = 100, .burst = 5},
       {.allowed = false,
        .remaining = 0,
        .reset_seconds = 0.05,
        .retry_after_seconds = 0.01},
       "\"caller\";q=5;w=1",
       "\"caller\";r=0;t=1",
       "1"},
      {{.rate = 3, .burst = 3},
       {.allowed = true, .remaining = 3, .reset_seconds = 0},
       "\"caller\";q=3;w=1",
       "\"caller\";r=3;t=0",
       ""},
  };
  // Seconds are rounded up: a reset of 1.2 reads t=2, and a whole refill of 5 / 100 = 0.05 s reads
  // w=1. A reset of 0 stays t=0.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.policy_header);
    RateLimitHeaders h = rateLimitHeaders(c.policy, c.decision);
    EXPECT_EQ(h.policy, c.policy_header);
    EXPECT_EQ(h.limit, c.limit_header);
    EXPECT_EQ(h.retry_after, c.retry_after);
  }
}

TEST(RateTest, KeepsABoundedNumberOfCallersForgettingRefilledOnesFirst) {
  FakeClock clock;
  RateLimiter limiter({.rate = 1, .burst = 2}, 64, clock.clock());
  // The clock stands still here, so nobody has refilled and room must come from buckets still in
  // use.
  for (int i = 0; i < 5000; ++i) limiter.take("caller-" + std::to_string(i));
  EXPECT_LE(limiter.callers(), 64u);
  // Everyone above has refilled; a caller who just spent his bucket is not
  // forgotten to make room for new ones.
  clock.advance(std::chrono::seconds(10));
  // Two calls spend the burst of 2. Were this bucket dropped below, the caller would come back to
  // a full one and the last take() would be allowed.
  limiter.take("busy");
  limiter.take("busy");
  for (int i = 0; i < 8; ++i) limiter.take("new-" + std::to_string(i));
  EXPECT_FALSE(limiter.take("busy").allowed);
  EXPECT_LE(limiter.callers(), 64u);
}

TEST(RateTest, ManyThreadsTakeExactlyTheBurst) {
  FakeClock clock;  // time stands still: no refill
  RateLimiter limiter({.rate = 1, .burst = 100}, 1000, clock.clock());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  // 8 * 50 = 400 tries at a bucket of 100: any other count means a call was lost or handed out
  // twice.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (limiter.take("shared").allowed) ++allowed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(allowed, 100);
}

}  // namespace
}  // namespace halvoro::mcp
