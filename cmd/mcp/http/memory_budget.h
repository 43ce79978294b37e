#ifndef HALVORO_CMD_MCP_HTTP_MEMORY_BUDGET_H_
#define HALVORO_CMD_MCP_HTTP_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace halvoro::mcp {

// A body this large or smaller is a small request's: it may use the share
// of the budget kept for small requests.
inline constexpr size_t kSmallBody = 64 << 10;

// The bytes that requests hold across all connections at once: their
// bodies (a declared length from the moment its reading starts, the room a
// chunked body took so far), what their bodies became while they are
// served, their answers until written, and read buffers beyond a
// connection's first few KiB. A share of it is kept for small requests, so
// that large or slow ones can never refuse them. Thread-safe.
class MemoryBudget {
 public:
  // `reserved` of `limit` is kept for small requests.
  MemoryBudget(size_t limit, size_t reserved)
      : limit_(limit),
        large_limit_(limit - (reserved < limit ? reserved : limit)) {}

  // The share kept for small requests under a budget of `limit` when the
  // largest body is `max_body`: an eighth, or what the largest body leaves.
  static size_t reservedShare(size_t limit, size_t max_body);

  // Takes `n` bytes for a body of `body_size`: false, taking nothing, when
  // that would pass the limit (for a large body, the limit less the share
  // kept for small ones).
  bool take(size_t n, size_t body_size);
  // Counts `n` bytes already held (an answer made, a buffer grown): never
  // refused, it may pass the limit, and then refuses new bodies until
  // enough is given back.
  void charge(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  // What large bodies may take.
  size_t largeLimit() const { return large_limit_; }

 private:
  const size_t limit_;
  const size_t large_limit_;
  std::atomic<size_t> used_{0};
};

// What one connection holds in the budget beyond its body: moved to the
// size held with set(), given back whole when it goes. One thread.
class MemoryCharge {
 public:
  explicit MemoryCharge(MemoryBudget* budget) : budget_(budget) {}
  ~MemoryCharge() { set(0); }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  void set(size_t n) {
    if (n > held_) {
      budget_->charge(n - held_);
    } else if (n < held_) {
      budget_->give(held_ - n);
    }
    held_ = n;
  }
  size_t held() const { return held_; }

 private:
  MemoryBudget* const budget_;
  size_t held_ = 0;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_MEMORY_BUDGET_H_
