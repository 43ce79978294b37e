#ifndef HALVORO_CMD_MCP_TRACE_LIST_TEXT_H_
#define HALVORO_CMD_MCP_TRACE_LIST_TEXT_H_

#include <string_view>

// The comma-separated lists that trace context and the OTEL_ variables
// share (tracestate, headers, resource attributes).
namespace halvoro::mcp::trace::internal {

// `s` without blanks (spaces, tabs) at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Calls `fn(member)` for each non-empty member of the list `s`, trimmed;
// stops with false as soon as `fn` gives false.
template <typename Fn>
bool ForEachMember(std::string_view s, Fn fn) {
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string_view member = TrimBlanks(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view()
                                        : s.substr(comma + 1);
    if (!member.empty() && !fn(member)) return false;
  }
  return true;
}

}  // namespace halvoro::mcp::trace::internal

#endif  // HALVORO_CMD_MCP_TRACE_LIST_TEXT_H_
