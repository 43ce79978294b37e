#include "cmd/mcp/result.h"

#include <optional>
#include <utility>

#include "internal/pbjson/pbjson.h"
#include "internal/ufnpb/ufnpb.h"

namespace halvoro::mcp {

ToolResult jsonResult(const google::protobuf::Message& value) {
  if (std::optional<std::string> ufn = ufnpb::Encode(value); ufn.has_value()) {
    return textResult(std::move(*ufn));
  }
  std::string text;
  // A value without a JSON form is reported, not passed off as an empty
  // success the agent could mistake for "nothing there".
  if (absl::Status s = pbjson::AppendJson(value, &text); !s.ok()) {
    return errorResult(std::string(s.message()));
  }
  return textResult(std::move(text));
}

ToolResult jsonResult(const std::map<std::string, std::string>& value) {
  std::string text;
  pbjson::AppendStringMap(value, &text);
  return textResult(std::move(text));
}

ToolResult jsonResult(const std::vector<std::map<std::string, std::string>>& value) {
  std::string text;
  pbjson::AppendStringMapList(value, &text);
  return textResult(std::move(text));
}

}  // namespace halvoro::mcp
