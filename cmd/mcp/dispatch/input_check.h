#ifndef HALVORO_CMD_MCP_DISPATCH_INPUT_CHECK_H_
#define HALVORO_CMD_MCP_DISPATCH_INPUT_CHECK_H_

#include <optional>
#include <string>
#include <vector>

#include "cmd/mcp/protocol/tool.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// The check of a tool call's arguments against the tool's input schema,
// made once from the tool's definition when the tool is added and only read
// afterwards (by any number of threads).
//
// The arguments pass when they are an object (absent or null counts as the
// empty object), every required parameter is there, and every parameter
// given has its declared type: "string" a JSON string, "number" a JSON
// number. A member that is null counts as absent. Members the schema does
// not name are allowed.
class InputCheck {
 public:
  InputCheck() = default;
  explicit InputCheck(const std::vector<ParamDef>& params);

  // nullopt when `arguments` pass; otherwise the text of the error result,
  // "invalid arguments: " and every fault in the order the parameters are
  // declared, separated by "; " (such as "task_id is required" or
  // "limit must be a number").
  std::optional<std::string> check(const nlohmann::json& arguments) const;

 private:
  enum class Type { kString, kNumber, kAny };
  struct Param {
    std::string name = {};
    Type type = Type::kAny;
    bool required = false;
  };
  std::vector<Param> params_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_INPUT_CHECK_H_
