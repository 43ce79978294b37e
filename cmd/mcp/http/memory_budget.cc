/*
 * Admits request bodies by compare-and-swap on one shared byte count, without a lock.
 */
#include "cmd/mcp/http/memory_budget.h"

#include <algorithm>

namespace halvoro::mcp {

size_t MemoryBudget::reservedShare(size_t limit, size_t max_body) {
  return std::min(limit / 8, limit > max_body ? limit - max_body : 0);
}

bool MemoryBudget::take(size_t n, size_t body_size) {
  const size_t limit = body_size <= kSmallBody ? limit_ : large_limit_;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Ruling out n > limit first keeps limit - n from wrapping, and no sum can overflow.
    if (n > limit || used > limit - n) return false;
  } while (
      !used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace halvoro::mcp
