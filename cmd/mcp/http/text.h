#ifndef HALVORO_CMD_MCP_HTTP_TEXT_H_
#define HALVORO_CMD_MCP_HTTP_TEXT_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace halvoro::mcp::text {

// Small helpers on std::string_view (the system's absl has a string_view
// of its own that std::string_view does not convert to).

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

inline char lowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Calls `f` with each piece of `s` between separators, in order, until `f`
// gives true; gives whether one did. Nothing is allocated.
template <typename F>
bool anyPart(std::string_view s, char sep, F f) {
  while (true) {
    size_t at = s.find(sep);
    if (f(s.substr(0, at))) return true;
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 1);
  }
}

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace halvoro::mcp::text

#endif  // HALVORO_CMD_MCP_HTTP_TEXT_H_
