#include "cmd/mcp/protocol/json_depth.h"

namespace halvoro::mcp {

bool jsonDepthWithin(std::string_view line, size_t max) {
  // Each level takes a byte of its own: a text no longer than the limit
  // cannot pass it, and most messages are far shorter than any limit.
  if (line.size() <= max) return true;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace halvoro::mcp
