#include "cmd/mcp/dispatch/methods.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/protocol/answers.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// The type a member must have when present, for decoding params.
enum class Want { kString, kObject };

std::optional<std::string> memberFault(const json& params, const char* key,
                                       Want want) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  const bool ok = want == Want::kString ? it->is_string() : it->is_object();
  if (ok) return std::nullopt;
  return absl::StrCat("cannot decode ", typeName(*it), " into field \"", key,
                      "\" of type ",
                      want == Want::kString ? "string" : "object");
}

struct Unsupported {
  std::string_view method;
  std::string_view capability;
};
constexpr Unsupported kUnsupported[] = {
    {"resources/list", "resources"},
    {"resources/read", "resources"},
    {"resources/templates/list", "resources"},
    {"prompts/list", "prompts"},
    {"prompts/get", "prompts"},
    {"logging/setLevel", "logging"},
    {"completion/complete", "completions"},
    {"tasks/get", "tasks"},
    {"tasks/list", "tasks"},
    {"tasks/result", "tasks"},
    {"tasks/cancel", "tasks"},
};

}  // namespace

bool isSupportedProtocolVersion(std::string_view version) {
  static constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18",
                                                   "2025-03-26", "2024-11-05"};
  return std::find(std::begin(kVersions), std::end(kVersions), version) !=
         std::end(kVersions);
}

std::optional<std::string> checkParams(const Envelope& env) {
  struct Check {
    std::string_view method;
    std::vector<std::pair<const char*, Want>> members;
  };
  static const Check kChecks[] = {
      {"initialize",
       {{"protocolVersion", Want::kString},
        {"capabilities", Want::kObject},
        {"clientInfo", Want::kObject},
        {"_meta", Want::kObject}}},
      {"ping", {{"_meta", Want::kObject}}},
      {"tools/list", {{"cursor", Want::kString}, {"_meta", Want::kObject}}},
      {"tools/call", {{"name", Want::kString}, {"_meta", Want::kObject}}},
  };
  for (const Check& check : kChecks) {
    if (check.method != env.method) continue;
    std::optional<std::string> fault;
    if (!env.params.is_null() && !env.params.is_object()) {
      fault = absl::StrCat("cannot decode ", typeName(env.params),
                           " into params of type object");
    }
    for (const auto& [key, want] : check.members) {
      if (fault.has_value() || env.params.is_null()) break;
      fault = memberFault(env.params, key, want);
    }
    if (!fault.has_value()) return std::nullopt;
    return errorLine(
        env.id, kInvalidRequest,
        absl::StrCat("unparsable ", env.method, " request: ", *fault));
  }
  return std::nullopt;
}

std::string unsupportedMethodLine(const Envelope& env) {
  for (const Unsupported& u : kUnsupported) {
    if (u.method == env.method) {
      return errorLine(
          env.id, kMethodNotFound,
          absl::StrCat(std::string(u.capability), " not supported"));
    }
  }
  return errorLine(env.id, kMethodNotFound,
                   absl::StrCat("Method ", env.method, " not found"));
}

void appendToolDefinition(const ToolDef& def, std::string* out) {
  const ToolHints& h = def.hints;
  out->append("{\"annotations\":{\"readOnlyHint\":");
  jsonw::AppendBool(h.read_only, out);
  out->append(",\"destructiveHint\":");
  jsonw::AppendBool(h.destructive, out);
  out->append(",\"idempotentHint\":");
  jsonw::AppendBool(h.idempotent, out);
  out->append(",\"openWorldHint\":");
  jsonw::AppendBool(h.open_world, out);
  out->append("},\"description\":");
  jsonw::AppendString(def.description, out);

  std::vector<const ParamDef*> sorted;
  for (const ParamDef& p : def.params) sorted.push_back(&p);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const ParamDef* a, const ParamDef* b) { return a->name < b->name; });
  out->append(",\"inputSchema\":{\"properties\":{");
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out->push_back(',');
    jsonw::AppendString(sorted[i]->name, out);
    out->append(":{\"description\":");
    jsonw::AppendString(sorted[i]->description, out);
    out->append(",\"type\":");
    jsonw::AppendString(sorted[i]->type, out);
    out->push_back('}');
  }
  out->append("},\"required\":[");
  bool first = true;
  for (const ParamDef& p : def.params) {
    if (!p.required) continue;
    if (!first) out->push_back(',');
    first = false;
    jsonw::AppendString(p.name, out);
  }
  out->append("],\"type\":\"object\"},\"name\":");
  jsonw::AppendString(def.name, out);
  out->push_back('}');
}

}  // namespace halvoro::mcp
