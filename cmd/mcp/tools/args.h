#ifndef HALVORO_CMD_MCP_TOOLS_ARGS_H_
#define HALVORO_CMD_MCP_TOOLS_ARGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// The argument rule shared by every tool: only a JSON object counts; a string
// parameter is the member's text when it is a JSON string and the empty text
// otherwise; a number parameter exists only when the member is a JSON number.
// Borrows `arguments`, which must outlive the Args.
class Args {
 public:
  explicit Args(const nlohmann::json& arguments) : args_(arguments) {}

  std::string str(std::string_view name) const;
  std::optional<double> num(std::string_view name) const;
  // The member itself when the arguments are an object holding it, else null.
  const nlohmann::json* raw(std::string_view name) const;

 private:
  const nlohmann::json& args_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_ARGS_H_
