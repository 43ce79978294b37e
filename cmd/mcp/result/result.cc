/*
 * Turns the value a handler succeeds with into a ToolResult. Both record functions share one
 * template, which tries UFN first and falls back to JSON, while string maps go straight to their
 * JSON writers and cannot fail here.
 */
#include "cmd/mcp/result/result.h"

#include <optional>
#include <utility>

#include "internal/pbjson/pbjson.h"
#include "internal/ufnpb/ufnpb.h"

namespace halvoro::mcp {

namespace {

// kAppend and `escaped` must be changed together: the flag tells whoever writes the answer line
// whether the text still needs escaping.
template <absl::Status (*kAppend)(const google::protobuf::Message&,
                                  std::string*)>
ToolResult recordResult(const google::protobuf::Message& value, bool escaped) {
  if (std::optional<std::string> ufn = ufnpb::Encode(value); ufn.has_value()) {
    // UFN text leaves with `escaped` false, even when escapedJsonResult() asked for it.
    return textResult(std::move(*ufn));
  }
  std::string text;
  // A value without a JSON form is reported, not passed off as an empty
  // success the agent could mistake for "nothing there".
  if (absl::Status s = kAppend(value, &text); !s.ok()) {
    return errorResult(std::string(s.message()));
  }
  return {.text = std::move(text), .is_error = false, .escaped = escaped};
}

}  // namespace

ToolResult jsonResult(const google::protobuf::Message& value) {
  return recordResult<&pbjson::AppendJson>(value, false);
}

ToolResult escapedJsonResult(const google::protobuf::Message& value) {
  return recordResult<&pbjson::AppendNestedJson>(value, true);
}

ToolResult jsonResult(const std::map<std::string, std::string>& value) {
  std::string text;
  pbjson::AppendStringMap(value, &text);
  return textResult(std::move(text));
}

ToolResult jsonResult(
    const std::vector<std::map<std::string, std::string>>& value) {
  std::string text;
  pbjson::AppendStringMapList(value, &text);
  return textResult(std::move(text));
}

}  // namespace halvoro::mcp
