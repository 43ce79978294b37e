/*
 * Keeps one static table of methods and answers questions about it: lookup by name, a type check
 * of a request's params, and the error for a method that cannot be served. A row found by
 * findMethod() is what checkParams() and unsupportedMethod() take, and both accept null for a name
 * without a row. The table is built on first use and not changed afterwards, so row pointers stay
 * usable while the program runs. Apart from it, appendToolDefinition() writes a tool's JSON text
 * straight into the caller's string.
 */
#include "cmd/mcp/dispatch/methods.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/protocol/answers.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// Wording for the fault texts only. Signed, unsigned and floating-point values are distinct types
// in nlohmann::json; all of them reach the default and read "number".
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

using Type = ParamsMember::Type;

// The fault of one member, or nullopt when it is absent, null or of the declared type. For
// tools/list with {"cursor": 5} the text is: cannot decode number into field "cursor" of type
// string.
std::optional<std::string> memberFault(const json& params,
                                       const ParamsMember& member) {
  auto it = params.find(member.key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  const bool ok =
      member.type == Type::kString ? it->is_string() : it->is_object();
  if (ok) return std::nullopt;
  return absl::StrCat("cannot decode ", typeName(*it), " into field \"",
                      member.key, "\" of type ",
                      member.type == Type::kString ? "string" : "object");
}

// A row that sets no handling is kUnsupported, so it needs a capability for its error text; a row
// that sets neither era flag exists in both eras. Designated initializers must follow the order of
// Method's fields.
const std::vector<Method>& methodTable() {
  static const std::vector<Method> kMethods = {
      {.name = "initialize",
       .modern = false,
       .params = {{"protocolVersion", Type::kString},
                  {"capabilities", Type::kObject},
                  {"clientInfo", Type::kObject},
                  {"_meta", Type::kObject}},
       .handling = Handling::kInitialize},
      {.name = "ping",
       .modern = false,
       .params = {{"_meta", Type::kObject}},
       .handling = Handling::kPing},
      {.name = "server/discover",
       .legacy = false,
       .handling = Handling::kDiscover},
      {.name = "tools/list",
       .params = {{"cursor", Type::kString}, {"_meta", Type::kObject}},
       .handling = Handling::kToolsList},
      {.name = "tools/call",
       .params = {{"name", Type::kString}, {"_meta", Type::kObject}},
       .name_member = "name",
       .handling = Handling::kToolsCall},
      {.name = "logging/setLevel", .modern = false, .capability = "logging"},
      {.name = "resources/list", .capability = "resources"},
      {.name = "resources/read",
       .name_member = "uri",
       .capability = "resources"},
      {.name = "resources/templates/list", .capability = "resources"},
      {.name = "prompts/list", .capability = "prompts"},
      {.name = "prompts/get", .name_member = "name", .capability = "prompts"},
      {.name = "completion/complete", .capability = "completions"},
      {.name = "tasks/get", .capability = "tasks"},
      {.name = "tasks/list", .capability = "tasks"},
      {.name = "tasks/result", .capability = "tasks"},
      {.name = "tasks/cancel", .capability = "tasks"},
      // Nothing happens for a notification but a cancellation (see
      // cancelledRequestId()); they are here for the metrics' names.
      {.name = "notifications/initialized",
       .handling = Handling::kNotification},
      {.name = "notifications/cancelled", .handling = Handling::kNotification},
  };
  return kMethods;
}

}  // namespace

// Finding the revision is not enough: "2026-07-28" is in kRevisions too, but its era has no
// initialize handshake, so it gives false here.
bool isSupportedProtocolVersion(std::string_view version) {
  const Revision* r = findRevision(version);
  return r != nullptr && r->era == Era::kLegacy;
}

std::span<const Method> methods() { return methodTable(); }

// The match is exact and case-sensitive.
const Method* findMethod(std::string_view name) {
  for (const Method& m : methodTable()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::optional<Answer> checkParams(const Envelope& env, const Method* method) {
  // Rows without declared members accept params of any shape, even an array.
  if (method == nullptr || method->params.empty()) return std::nullopt;
  std::optional<std::string> fault;
  if (!env.params.is_null() && !env.params.is_object()) {
    fault = absl::StrCat("cannot decode ", typeName(env.params),
                         " into params of type object");
  }
  for (const ParamsMember& member : method->params) {
    // Only the first fault is reported, in the row's order. Params that are not an object already
    // have theirs, and null params have no members to check.
    if (fault.has_value() || env.params.is_null()) break;
    fault = memberFault(env.params, member);
  }
  if (!fault.has_value()) return std::nullopt;
  return errorAnswer(
      env.id, kInvalidRequest,
      absl::StrCat("unparsable ", env.method, " request: ", *fault));
}

Answer unsupportedMethod(const Envelope& env, const Method* method, Era era) {
  // requestIn() is false for notifications in both eras, so a request naming one reads as not
  // found. logging/setLevel gives "logging not supported" in the 2025 era but "Method
  // logging/setLevel not found" in the 2026 era.
  const bool in_era = method != nullptr && method->requestIn(era);
  if (in_era && !method->capability.empty()) {
    return errorAnswer(env.id, kMethodNotFound,
                       std::string(method->capability) + " not supported");
  }
  return errorAnswer(env.id, kMethodNotFound,
                     absl::StrCat("Method ", env.method, " not found"));
}

void appendToolDefinition(const ToolDef& def, bool typed, std::string* out) {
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

  // Pointers are sorted instead of def.params itself, whose declaration order the required list
  // below still needs.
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
  // The loop index cannot place the commas, since optional parameters are skipped: with an
  // optional limit before a required task_id, the first name written has index 1.
  bool first = true;
  for (const ParamDef& p : def.params) {
    if (!p.required) continue;
    if (!first) out->push_back(',');
    first = false;
    jsonw::AppendString(p.name, out);
  }
  out->append("],\"type\":\"object\"},\"name\":");
  jsonw::AppendString(def.name, out);
  if (typed && !def.output_schema.empty()) {
    out->append(",\"outputSchema\":");
    // Appended as it stands, without quoting or checking, so output_schema must already be valid
    // JSON text.
    out->append(def.output_schema);
  }
  out->push_back('}');
}

}  // namespace halvoro::mcp
