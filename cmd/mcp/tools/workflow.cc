// Workflow and skill tools: answered locally from their arguments alone.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mcp/result/result.h"
#include "cmd/mcp/tools/tools.h"
#include "internal/pbjson/pbjson.h"

namespace halvoro::mcp {

// Copies `format` once from left to right and never scans the output again, so a "%s" inside a
// value comes out as plain text. Values beyond the last "%s" are ignored.
std::string fillFormat(std::string_view format,
                       std::initializer_list<std::string_view> values) {
  // An upper bound, since each "%s" replaced gives back two bytes: "workflow %s started for %s"
  // with "pr_review" and "42" reserves 26 + 9 + 2 = 37 and writes 33.
  size_t size = format.size();
  for (std::string_view v : values) size += v.size();
  std::string out;
  out.reserve(size);
  auto next = values.begin();
  size_t i = 0;
  // Each round copies the text between the last "%s" and this one, then the value. In the example
  // above the first "%s" is at 9, so bytes 0 to 8 are copied and `i` moves on to 11.
  for (size_t at; (at = format.find("%s", i)) != std::string_view::npos &&
                  next != values.end();
       i = at + 2) {
    out.append(format.substr(i, at - i));
    out.append(*next++);
  }
  // The rest of the format, with any "%s" left once the values ran out. When the format ends in
  // "%s", `i` equals its size and substr() gives an empty text.
  out.append(format.substr(i));
  return out;
}

namespace {

// `tool` answered by acknowledging its request with one line: `format`
// filled with the string arguments named `first` and `second`.
ToolSpec ackTool(ToolSpec tool, std::string_view format, std::string_view first,
                 std::string_view second) {
  tool.def.output_schema = textOutputSchema();
  // The handler keeps views, not copies, and runs long after this function has returned, so all
  // three texts must outlive the tool. The callers below pass string literals, which last as long
  // as the program.
  tool.fn = LocalFn([format, first, second](const ToolEnv&, const Args& args) {
    return textResult(fillFormat(format, {args.str(first), args.str(second)}));
  });
  return tool;
}

// The members of every skill, in the order its JSON object writes them.
constexpr std::string_view kSkillKeys[] = {"capabilities", "description",
                                           "name"};

// The list is built on the first call and shared by later ones; C++ makes that first
// initialization safe across threads. Each map must have exactly the members in kSkillKeys,
// because skillsListTool() declares the output schema from those names: change both together.
ToolResult skillsList(const ToolEnv&, const Args&) {
  // The capabilities are one word each, not a list.
  static const std::vector<pbjson::StringMap> kSkills = {
      {{"name", "ai_review"},
       {"description", "AI code review on a PR"},
       {"capabilities", "review"}},
      {{"name", "ai_fix"},
       {"description", "AI fix for failed pipeline or code"},
       {"capabilities", "code"}},
  };
  return jsonResult(kSkills);
}

// The last two arguments must be spelled like the parameters above them and stand in the order of
// the "%s" marks: "pr_review" and "42" give "workflow pr_review started for 42".
ToolSpec workflowStartTool() {
  return ackTool(
      {.def = {.name = "workflow_start",
               .description =
                   "Start a workflow instance for a resource (e.g. PR "
                   "review, pipeline recovery, task execution)",
               .params = {{.name = "workflow",
                           .description = "Workflow name: pr_review, "
                                          "pipeline_recovery, task_execution",
                           .required = true},
                          {.name = "resource_id",
                           .description =
                               "Resource ID (PR ID, pipeline ID, task ID)",
                           .required = true}},
               .hints = kWriteHints},
       .scopes = {"workflow"}},
      "workflow %s started for %s", "workflow", "resource_id");
}

// With "review.approved" and "42" the answer is "event review.approved sent to 42"; swapping the
// two names would swap the words without any error.
ToolSpec workflowEventTool() {
  return ackTool(
      {.def = {.name = "workflow_event",
               .description = "Send an event to a running workflow (e.g. "
                              "review.approved, pipeline.failed)",
               .params = {{.name = "event_type",
                           .description = "Event type",
                           .required = true},
                          {.name = "resource_id",
                           .description =
                               "Resource ID the workflow is tracking",
                           .required = true}},
               .hints = kWriteHints},
       .scopes = {"workflow"}},
      "event %s sent to %s", "event_type", "resource_id");
}

// Only `skill` is marked required, so a call may come without the `resource_id` that fills the
// second "%s".
ToolSpec skillExecuteTool() {
  return ackTool(
      {.def = {.name = "skill_execute",
               .description = "Execute a registered agent skill by name",
               .params = {{.name = "skill",
                           .description = "Skill name: ai_review, ai_fix, etc.",
                           .required = true},
                          {.name = "resource_id",
                           .description = "Target resource ID"}},
               .hints = kWriteHints},
       .scopes = {"workflow"}},
      "skill %s executed on %s", "skill", "resource_id");
}

ToolSpec chainExecuteTool() {
  return ackTool(
      {.def = {.name = "chain_execute",
               .description =
                   "Execute a skill chain (ordered sequence of skills "
                   "with error handling)",
               .params = {{.name = "chain",
                           .description =
                               "Chain name: code_review_flow, ci_fix_flow",
                           .required = true},
                          {.name = "resource_id",
                           .description = "Target resource ID"}},
               .hints = kWriteHints},
       .scopes = {"workflow"}},
      "chain %s executed on %s", "chain", "resource_id");
}

// Takes no parameters. It is admitted by the "workflow" scope although it only reads: the rule in
// ToolSpec binds tools of the "read" scope to kReadOnlyHints, not the other way round.
ToolSpec skillsListTool() {
  return {.def = {.name = "skills_list",
                  .description = "List all registered agent skills with "
                                 "their capabilities",
                  .hints = kReadOnlyHints,
                  .output_schema = stringMapListOutputSchema(kSkillKeys)},
          .scopes = {"workflow"},
          .fn = &skillsList};
}

}  // namespace

// The order here is the registration order.
std::vector<ToolSpec> workflowTools() {
  return {workflowStartTool(), workflowEventTool(), skillExecuteTool(),
          chainExecuteTool(), skillsListTool()};
}

}  // namespace halvoro::mcp
