// Guardrail, checkpoint and error-triage tools: answered locally.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/mcp/result.h"
#include "cmd/mcp/tools/tools.h"
#include "internal/pbjson/pbjson.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// A double as Go's %v writes it: the shortest digits that read back as the
// same value, in exponent form (at least two exponent digits) when the
// decimal exponent is below -4 or at least 6, else in plain decimal form.
void appendNumber(double v, std::string* out) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits, as d.ddde±x.
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out->push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }

  if (exp < -4 || exp >= 6) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    int mag = std::abs(exp);
    if (mag < 10) out->push_back('0');
    out->append(std::to_string(mag));
  } else if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out->append(digits);
      out->append(int_len - digits.size(), '0');
    } else {
      out->append(digits, 0, int_len);
      out->push_back('.');
      out->append(digits, int_len);
    }
  } else {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
  }
}

// A JSON value in Go's %v form for decoded JSON: "<nil>" for null, numbers
// as doubles, strings unquoted, arrays as [a b], objects as map[k:v] with
// the keys in ascending byte order.
void appendValue(const json& v, std::string* out) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out->append("<nil>");
      break;
    case json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      appendNumber(v.get<double>(), out);
      break;
    case json::value_t::string:
      out->append(v.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out->push_back('[');
      const char* sep = "";
      for (const json& e : v) {
        out->append(sep);
        appendValue(e, out);
        sep = " ";
      }
      out->push_back(']');
      break;
    }
    case json::value_t::object: {
      out->append("map[");
      const char* sep = "";
      for (const auto& [key, e] : v.items()) {
        out->append(sep);
        out->append(key);
        out->push_back(':');
        appendValue(e, out);
        sep = " ";
      }
      out->push_back(']');
      break;
    }
    case json::value_t::binary:
      out->append("<nil>");
      break;
  }
}

ToolResult guardrailCheck(const ToolEnv& env, const Args& args) {
  std::string action = args.str("action_type");
  std::string resource = args.str("resource");
  std::string_view verdict = env.policy != nullptr
                                 ? env.policy->verdict(action, resource)
                                 : guardrails::kReview;
  return textResult(fillFormat("guardrail check: %s on %s \u2192 %s",
                               {action, resource, verdict}));
}

ToolResult checkpointSave(const ToolEnv&, const Args& args) {
  std::string text =
      fillFormat("checkpoint saved for %s at step ", {args.str("task_id")});
  const json* step = args.raw("step");
  if (step == nullptr) {
    text.append("<nil>");
  } else {
    appendValue(*step, &text);
  }
  return textResult(std::move(text));
}

// A lower-cased copy for the triage patterns. The patterns are ASCII, so only
// characters whose simple lower-case form is ASCII can change a match: A-Z,
// U+0130 (capital I with dot, to "i") and U+212A (Kelvin sign, to "k").
// Every other character keeps its bytes; it cannot be part of a match either
// way.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Triage rules, tried in order; the first whose pattern occurs decides.
struct TriageRule {
  std::string_view patterns[2];
  std::string_view kind, action;
};
constexpr TriageRule kTriage[] = {
    {{"not found", "permission"}, "terminal", "escalate"},
    {{"rate limit", "quota"}, "quota", "wait"},
};

ToolResult errorClassify(const ToolEnv&, const Args& args) {
  std::string error = args.str("error");
  const std::string lower = lowerForMatch(error);
  std::string_view kind = "transient", action = "retry";
  for (const TriageRule& rule : kTriage) {
    if (lower.find(rule.patterns[0]) != std::string::npos ||
        lower.find(rule.patterns[1]) != std::string::npos) {
      kind = rule.kind;
      action = rule.action;
      break;
    }
  }
  return jsonResult(pbjson::StringMap{{"action", std::string(action)},
                                      {"error", std::move(error)},
                                      {"is_error", "true"},
                                      {"kind", std::string(kind)}});
}

}  // namespace

ToolSpec guardrailCheckTool() {
  return {
      .def = {.name = "guardrail_check",
              .description = "Check if an action is allowed by guardrails "
                             "(allow/deny/review)",
              .params = {{.name = "action_type",
                          .description = "Action type: git.commit, pr.merge, "
                                         "deploy.production, etc.",
                          .required = true},
                         {.name = "resource",
                          .description = "Target resource path or ID"},
                         {.name = "agent_id",
                          .description = "Agent performing the action"}}},
      .fn = &guardrailCheck};
}

ToolSpec checkpointSaveTool() {
  return {
      .def =
          {.name = "checkpoint_save",
           .description = "Save agent execution checkpoint for crash recovery",
           .params = {{.name = "task_id",
                       .description = "Task UUID, #number, or 8-hex id prefix "
                                      "(#number/prefix resolved within "
                                      "HALVORO_PROJECT)",
                       .required = true},
                      {.name = "step",
                       .type = "number",
                       .description = "Current step number"},
                      {.name = "state", .description = "Current state name"}}},
      .fn = &checkpointSave};
}

ToolSpec errorClassifyTool() {
  return {
      .def = {.name = "error_classify",
              .description = "Classify an error into "
                             "transient/terminal/quota/validation with "
                             "recovery action",
              .params = {requiredParam("error", "Error message to classify")}},
      .fn = &errorClassify};
}

}  // namespace halvoro::mcp
