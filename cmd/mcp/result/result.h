#ifndef HALVORO_CMD_MCP_RESULT_RESULT_H_
#define HALVORO_CMD_MCP_RESULT_RESULT_H_

#include <map>
#include <string>
#include <vector>

#include "cmd/mcp/protocol/tool.h"
#include "google/protobuf/message.h"

namespace halvoro::mcp {

// The tool result for the value a handler succeeds with. A Task or a
// TaskList is written in UFN (an empty list gives an empty text); any other
// record is written as its exact JSON form. A record that has no JSON form
// (a float field holding NaN or an infinity) gives an error result whose
// text says so ("json: unsupported value: NaN"). Thread-safe.
ToolResult jsonResult(const google::protobuf::Message& value);

// The same result with its text escaped (ToolResult::escaped): how backend
// answers, which reach several MiB, are rendered for their answer line.
ToolResult escapedJsonResult(const google::protobuf::Message& value);

// A string map as a JSON object with its keys in ascending byte order.
ToolResult jsonResult(const std::map<std::string, std::string>& value);

// A list of string maps as a JSON array of such objects.
ToolResult jsonResult(
    const std::vector<std::map<std::string, std::string>>& value);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_RESULT_RESULT_H_
