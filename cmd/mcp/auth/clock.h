#ifndef HALVORO_CMD_MCP_AUTH_CLOCK_H_
#define HALVORO_CMD_MCP_AUTH_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace halvoro::mcp {

// The two times the token checks read: the wall clock in Unix seconds for a
// token's dates, and a steady clock for intervals (cache lifetimes, refetch
// limits, rate buckets). Tests set both; both must be safe to call from any
// thread.
struct Clock {
  std::function<int64_t()> unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_CLOCK_H_
