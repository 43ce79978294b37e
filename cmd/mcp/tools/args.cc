/*
 * Reads tool arguments by name: str() and num() both go through raw(), so a missing member, a
 * member of another JSON type and arguments that are no object all read as absent.
 */
#include "cmd/mcp/tools/args.h"

namespace halvoro::mcp {

const nlohmann::json* Args::raw(std::string_view name) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(name);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::str(std::string_view name) const {
  const nlohmann::json* v = raw(name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> Args::num(std::string_view name) const {
  const nlohmann::json* v = raw(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace halvoro::mcp
