#ifndef HALVORO_CMD_MCP_PROTOCOL_JSON_DEPTH_H_
#define HALVORO_CMD_MCP_PROTOCOL_JSON_DEPTH_H_

#include <cstddef>
#include <string_view>

namespace halvoro::mcp {

// True when no array or object in `line` is nested more than `max` levels
// deep ("[]" and "{}" are one level, a scalar none). Looks at the raw bytes
// only, in one pass and without recursion: brackets inside strings (escapes
// honoured) do not count, and the text need not be valid JSON, so it can run
// before a parser that would build the whole nested value.
bool jsonDepthWithin(std::string_view line, size_t max);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_JSON_DEPTH_H_
