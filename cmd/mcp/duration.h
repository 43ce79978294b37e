#ifndef HALVORO_CMD_MCP_DURATION_H_
#define HALVORO_CMD_MCP_DURATION_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvoro::mcp {

// A duration as written in settings: a sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), such as "90s", "2m", "1h30m" or "1.5s"; a lone "0" is zero. An
// optional sign is allowed; nullopt for anything else or for more than
// about 292 years.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest such text for `d`: "0s", "1.5s", "2m0s", "1h0m0s", "300ms".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DURATION_H_
