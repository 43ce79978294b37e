/*
 * Reduces a tool's parameter definitions to name, type and required flag, then holds each call's
 * arguments against that list. Faults are gathered in one text rather than stopping at the first,
 * so a caller can mend them all at once.
 */
#include "cmd/mcp/dispatch/input_check.h"

namespace halvoro::mcp {
namespace {

constexpr char kPrefix[] = "invalid arguments: ";

void addFault(std::string_view name, std::string_view what,
              std::optional<std::string>* faults) {
  if (!faults->has_value()) {
    // The prefix goes in with the first fault only, so a text without faults never comes into
    // being and nullopt keeps meaning a pass.
    faults->emplace(kPrefix);
  } else {
    (*faults)->append("; ");
  }
  (*faults)->append(name);
  (*faults)->append(what);
}

}  // namespace

InputCheck::InputCheck(const std::vector<ParamDef>& params) {
  params_.reserve(params.size());
  for (const ParamDef& p : params) {
    // A declared type other than these two stays kAny: its value is not checked, but it can still
    // be required.
    Type type = Type::kAny;
    if (p.type == "string") type = Type::kString;
    if (p.type == "number") type = Type::kNumber;
    params_.push_back({.name = p.name, .type = type, .required = p.required});
  }
}

std::optional<std::string> InputCheck::check(
    const nlohmann::json& arguments) const {
  if (arguments.is_null()) {
    // No arguments at all: only the required parameters can be missing.
    std::optional<std::string> faults;
    for (const Param& p : params_) {
      if (p.required) addFault(p.name, " is required", &faults);
    }
    return faults;
  }
  if (!arguments.is_object()) {
    return std::string(kPrefix) + "arguments must be an object";
  }
  std::optional<std::string> faults;
  for (const Param& p : params_) {
    auto it = arguments.find(p.name);
    // Absent and null are settled before the types are looked at. With text required and times a
    // number, {"times":"2"} gives "text is required; times must be a number".
    if (it == arguments.end() || it->is_null()) {
      if (p.required) addFault(p.name, " is required", &faults);
    } else if (p.type == Type::kString && !it->is_string()) {
      addFault(p.name, " must be a string", &faults);
    } else if (p.type == Type::kNumber && !it->is_number()) {
      addFault(p.name, " must be a number", &faults);
    }
  }
  return faults;
}

}  // namespace halvoro::mcp
