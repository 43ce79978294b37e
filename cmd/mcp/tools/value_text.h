#ifndef HALVORO_CMD_MCP_TOOLS_VALUE_TEXT_H_
#define HALVORO_CMD_MCP_TOOLS_VALUE_TEXT_H_

#include <string>

#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// Appends a decoded JSON value in the general value form of replies such as
// checkpoint_save's: "<nil>" for null, numbers as doubles in their shortest
// form (exponent form below 1e-4 and from 1e+06 on), strings unquoted, true
// and false, arrays as "[a b]", objects as "map[k:v ...]" with the keys in
// ascending byte order. Walks the value with a heap stack, so any nesting
// depth the parser accepted is written in full without deepening the call
// stack.
void appendValueText(const nlohmann::json& value, std::string* out);

// A double in the same shortest form ("3", "2.5", "1e+06", "NaN", "+Inf").
void appendNumberText(double v, std::string* out);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_VALUE_TEXT_H_
