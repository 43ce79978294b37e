// Guardrail, checkpoint and error-triage tools: answered locally.

#include <string>
#include <string_view>

#include "cmd/mcp/result/result.h"
#include "cmd/mcp/tools/tools.h"
#include "cmd/mcp/tools/value_text.h"
#include "internal/pbjson/pbjson.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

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
    appendValueText(*step, &text);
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

// The members of a classification, in the order its JSON object writes
// them.
constexpr std::string_view kClassificationKeys[] = {"action", "error",
                                                    "is_error", "kind"};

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
                          .description = "Agent performing the action"}},
              .hints = kReadOnlyHints,
              .output_schema = textOutputSchema()},
      .scopes = {"safety"},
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
                      {.name = "state", .description = "Current state name"}},
           .hints = kWriteHints,
           .output_schema = textOutputSchema()},
      .scopes = {"safety"},
      .fn = &checkpointSave};
}

ToolSpec errorClassifyTool() {
  return {
      .def = {.name = "error_classify",
              .description = "Classify an error into "
                             "transient/terminal/quota/validation with "
                             "recovery action",
              .params = {requiredParam("error", "Error message to classify")},
              .hints = kReadOnlyHints,
              .output_schema = stringMapOutputSchema(kClassificationKeys)},
      .scopes = {"safety"},
      .fn = &errorClassify};
}

}  // namespace

std::vector<ToolSpec> safetyTools() {
  return {guardrailCheckTool(), checkpointSaveTool(), errorClassifyTool()};
}

}  // namespace halvoro::mcp
