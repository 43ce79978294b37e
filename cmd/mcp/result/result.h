#ifndef HALVORO_CMD_MCP_RESULT_RESULT_H_
#define HALVORO_CMD_MCP_RESULT_RESULT_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mcp/protocol/tool.h"
#include "google/protobuf/message.h"

namespace halvoro::mcp {

// The tool result for the value a handler succeeds with. A Task or a
// TaskList is written in UFN (an empty list gives an empty text), with the
// record's JSON form as the result's data; any other record is written as
// its exact JSON form, which is also its data (ResultData::kJson). A record
// that has no JSON form (a float field holding NaN or an infinity) gives an
// error result whose text says so ("json: unsupported value: NaN").
// Thread-safe.
ToolResult jsonResult(const google::protobuf::Message& value);

// The same text, escaped (ToolResult::escaped), and no data: how backend
// answers, which reach several MiB, are rendered in one pass for an answer
// line that carries no data.
ToolResult escapedJsonResult(const google::protobuf::Message& value);

// A string map as a JSON object with its keys in ascending byte order; the
// object is also the result's data.
ToolResult jsonResult(const std::map<std::string, std::string>& value);

// A list of string maps as a JSON array of such objects, also its data.
ToolResult jsonResult(
    const std::vector<std::map<std::string, std::string>>& value);

// Output schemas (ToolDef::output_schema): the JSON Schema of the data of
// each kind of result above, built from the same rules as its text.

// The data of jsonResult() for a record of type `answer`: its JSON form.
std::string recordOutputSchema(const google::protobuf::Descriptor& answer);
// The data of a prose answer (textResult()): a string.
std::string textOutputSchema();
// The data of jsonResult() for string maps that always hold exactly `keys`,
// and for lists of them.
std::string stringMapOutputSchema(std::span<const std::string_view> keys);
std::string stringMapListOutputSchema(std::span<const std::string_view> keys);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_RESULT_RESULT_H_
