// Guardrail, checkpoint and error-triage tools: answered locally.

#include <iterator>
#include <string>
#include <string_view>

#include "cmd/mcp/result/result.h"
#include "cmd/mcp/tools/tools.h"
#include "cmd/mcp/tools/value_text.h"
#include "internal/pbjson/pbjson.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// Without a policy the verdict is review, so a missing policy never reads as permission. The
// verdict is passed on as text in an ordinary result; nothing is blocked here.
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
  // The step is appended after the format has been filled, so a "%s" inside it cannot be taken for
  // a placeholder. When raw() finds no step, the text ends in "<nil>" and the call still succeeds.
  const json* step = args.raw("step");
  if (step == nullptr) {
    text.append("<nil>");
  } else {
    appendValueText(*step, &text);
  }
  return textResult(std::move(text));
}

// Triage rules, tried in order; the first whose pattern occurs decides.
struct TriageRule {
  // Both places must be filled: an empty pattern is found in every text, so a rule with just one
  // pattern would match any error.
  std::string_view patterns[2];
  std::string_view kind, action;
};
constexpr TriageRule kTriage[] = {
    {{"not found", "permission"}, "terminal", "escalate"},
    {{"rate limit", "quota"}, "quota", "wait"},
};
constexpr size_t kTriagePatterns = 2 * std::size(kTriage);

// The character at s[i] as the triage patterns see it, and in `*len` the
// bytes it takes. The patterns are ASCII, so only characters whose simple
// lower-case form is ASCII can change a match: A-Z, U+0130 (capital I with
// dot, to "i") and U+212A (Kelvin sign, to "k"). Every other character keeps
// its bytes; it cannot be part of a match either way.
char foldedAt(std::string_view s, size_t i, size_t* len) {
  const char c = s[i];
  *len = 1;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (s.substr(i, 2) == "\xC4\xB0") {
    *len = 2;
    return 'i';
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    *len = 3;
    return 'k';
  }
  return c;
}

// Which triage patterns occur in `s` (bit 2r+p for rule r's pattern p),
// compared case-blind in place: an error text may be several MiB, and it is
// not copied.
unsigned triagePatternsIn(std::string_view s) {
  unsigned found = 0;
  for (size_t start = 0; start < s.size(); ++start) {
    size_t len = 0;
    const char first = foldedAt(s, start, &len);
    for (size_t k = 0; k < kTriagePatterns; ++k) {
      const std::string_view pattern = kTriage[k / 2].patterns[k % 2];
      if (pattern[0] != first || (found & (1u << k)) != 0) continue;
      size_t i = start + len, j = 1;
      while (j < pattern.size() && i < s.size() &&
             foldedAt(s, i, &len) == pattern[j]) {
        i += len;
        ++j;
      }
      if (j == pattern.size()) found |= 1u << k;
    }
  }
  return found;
}

// The members of a classification, in the order its JSON object writes
// them.
constexpr std::string_view kClassificationKeys[] = {"action", "error",
                                                    "is_error", "kind"};

ToolResult errorClassify(const ToolEnv&, const Args& args) {
  std::string error = args.str("error");
  const unsigned found = triagePatternsIn(error);
  std::string_view kind = "transient", action = "retry";
  for (size_t r = 0; r < std::size(kTriage); ++r) {
    if ((found & (3u << (2 * r))) != 0) {
      kind = kTriage[r].kind;
      action = kTriage[r].action;
      break;
    }
  }
  // Filled one by one: a list of pairs would copy the error.
  pbjson::StringMap fields;
  fields.emplace("action", std::string(action));
  fields.emplace("error", std::move(error));
  fields.emplace("is_error", "true");
  fields.emplace("kind", std::string(kind));
  return jsonResult(fields);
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

// The safety area is the last one in the registry, so these three tools close the registered list.
std::vector<ToolSpec> safetyTools() {
  return {guardrailCheckTool(), checkpointSaveTool(), errorClassifyTool()};
}

}  // namespace halvoro::mcp
