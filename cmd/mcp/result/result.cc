#include "cmd/mcp/result/result.h"

#include <optional>
#include <utility>

#include "internal/pbjson/pbjson.h"
#include "internal/pbjson/schema.h"
#include "internal/ufnpb/ufnpb.h"

namespace halvoro::mcp {

namespace {

// The record's UFN text, or nullopt when it has none; with `data`, the
// record's JSON form beside it as the result's data.
std::optional<ToolResult> ufnResult(const google::protobuf::Message& value,
                                    bool data) {
  std::optional<std::string> ufn = ufnpb::Encode(value);
  if (!ufn.has_value()) return std::nullopt;
  ToolResult result = {.text = std::move(*ufn)};
  if (data && pbjson::AppendJson(value, &result.data).ok())
    result.data_kind = ResultData::kOwn;
  return result;
}

}  // namespace

ToolResult jsonResult(const google::protobuf::Message& value) {
  if (std::optional<ToolResult> ufn = ufnResult(value, true)) return *ufn;
  ToolResult result;
  // A value without a JSON form is reported, not passed off as an empty
  // success the agent could mistake for "nothing there".
  if (absl::Status s = pbjson::AppendJson(value, &result.text); !s.ok()) {
    return errorResult(std::string(s.message()));
  }
  result.data_kind = ResultData::kJson;
  return result;
}

ToolResult escapedJsonResult(const google::protobuf::Message& value) {
  if (std::optional<ToolResult> ufn = ufnResult(value, false)) return *ufn;
  ToolResult result = {.escaped = true};
  if (absl::Status s = pbjson::AppendNestedJson(value, &result.text); !s.ok()) {
    return errorResult(std::string(s.message()));
  }
  return result;
}

ToolResult jsonResult(const std::map<std::string, std::string>& value) {
  std::string text;
  pbjson::AppendStringMap(value, &text);
  return {.text = std::move(text), .data_kind = ResultData::kJson};
}

ToolResult jsonResult(
    const std::vector<std::map<std::string, std::string>>& value) {
  std::string text;
  pbjson::AppendStringMapList(value, &text);
  return {.text = std::move(text), .data_kind = ResultData::kJson};
}

std::string recordOutputSchema(const google::protobuf::Descriptor& answer) {
  std::string out;
  pbjson::AppendSchema(answer, &out);
  return out;
}

std::string textOutputSchema() { return "{\"type\":\"string\"}"; }

std::string stringMapOutputSchema(std::span<const std::string_view> keys) {
  std::string out;
  pbjson::AppendStringMapSchema(keys, &out);
  return out;
}

std::string stringMapListOutputSchema(std::span<const std::string_view> keys) {
  std::string out;
  pbjson::AppendStringMapListSchema(keys, &out);
  return out;
}

}  // namespace halvoro::mcp
