// The input check over the whole catalogue. Input: one JSON text read as a
// tool call's arguments (any bytes; text that is not JSON is skipped), held
// against every tool's schema. A pass must mean what the schema says (every
// required parameter given, every parameter given of its type); a refusal
// must be one line naming only declared parameters.
#include <string>
#include <vector>

#include "cmd/mcp/dispatch/input_check.h"
#include "cmd/mcp/protocol/envelope.h"
#include "cmd/mcp/protocol/json_depth.h"
#include "cmd/mcp/tools/registry.h"
#include "fuzz/fuzz_target.h"
#include "nlohmann/json.hpp"

namespace {

using halvoro::mcp::InputCheck;
using halvoro::mcp::ParamDef;
using halvoro::mcp::ToolDef;
using nlohmann::json;

struct Checked {
  ToolDef def;
  InputCheck check;
};

const std::vector<Checked>& catalogue() {
  static const std::vector<Checked>* all = [] {
    auto* out = new std::vector<Checked>;
    for (const halvoro::mcp::ToolSpec& spec : halvoro::mcp::allTools())
      out->push_back({spec.def, InputCheck(spec.def.params)});
    return out;
  }();
  return *all;
}

bool typed(const ParamDef& p, const json& v) {
  return p.type == "number" ? v.is_number() : v.is_string();
}

// Every "; "-separated fault names a declared parameter.
void checkFaults(const ToolDef& def, const std::string& text) {
  const std::string prefix = "invalid arguments: ";
  FUZZ_CHECK(text.starts_with(prefix));
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  std::string_view rest = std::string_view(text).substr(prefix.size());
  if (rest == "arguments must be an object") return;
  while (!rest.empty()) {
    const size_t end = rest.find("; ");
    const std::string_view fault = rest.substr(0, end);
    bool named = false;
    for (const ParamDef& p : def.params) {
      named |= fault == p.name + " is required" ||
               fault == p.name + " must be a string" ||
               fault == p.name + " must be a number";
    }
    FUZZ_CHECK(named);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
  }
}

}  // namespace

HALVORO_FUZZ_TARGET(input_check) {
  // The program refuses deeper lines before anything is parsed.
  if (!halvoro::mcp::jsonDepthWithin(data, halvoro::mcp::kMaxJsonDepth)) return;
  const json arguments = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (arguments.is_discarded()) return;
  for (const Checked& tool : catalogue()) {
    const std::optional<std::string> fault = tool.check.check(arguments);
    const bool usable = arguments.is_null() || arguments.is_object();
    bool ok = usable;
    for (const ParamDef& p : tool.def.params) {
      if (!arguments.is_object()) {
        ok &= !p.required;
        continue;
      }
      auto it = arguments.find(p.name);
      const bool given = it != arguments.end() && !it->is_null();
      ok &= given ? typed(p, *it) : !p.required;
    }
    FUZZ_CHECK(fault.has_value() != ok);
    if (fault.has_value()) checkFaults(tool.def, *fault);
  }
}
