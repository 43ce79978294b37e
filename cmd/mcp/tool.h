#ifndef HALVORO_CMD_MCP_TOOL_H_
#define HALVORO_CMD_MCP_TOOL_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// The result of one tool call: exactly one text item, and an error flag that
// marks a failure of the tool's own work (never a protocol fault).
struct ToolResult {
  std::string text = {};
  bool is_error = false;
};

inline ToolResult textResult(std::string text) { return {std::move(text), false}; }
inline ToolResult errorResult(std::string message) { return {std::move(message), true}; }

// One parameter of a tool's input schema.
struct ParamDef {
  std::string name = {};
  std::string type = "string";  // "string" or "number"
  std::string description = {};
  bool required = false;
};

// The four MCP tool hints, with the values a new definition starts from.
struct ToolHints {
  bool read_only = false;
  bool destructive = true;
  bool idempotent = false;
  bool open_world = true;
};

struct ToolDef {
  std::string name = {};
  std::string description = {};
  std::vector<ParamDef> params = {};  // in declaration order
  ToolHints hints = {};
};

// A handler gets the call's `arguments` value untouched (any JSON type, null
// when absent) and always gives a result; it never fails the request. It may
// run on several threads at once.
using ToolHandler = std::function<ToolResult(const nlohmann::json& arguments)>;

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOL_H_
