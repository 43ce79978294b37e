#include "cmd/mcp/tools/instructions.h"

namespace halvoro::mcp {

// The keys and codes are those internal/ufnpb writes; instructions_test.cc
// holds the text against its dictionaries and row template.
const std::string_view kInstructions =
    "A task or task list comes back in UFN; any other answer, the board "
    "included, is compact JSON of the server's record, zero values left "
    "out.\n"
    "UFN: fields are key:value separated by \";\"; a group is its name, "
    "its fields, then \"/\"; text after \" ::: \" is prose, unescaped. "
    "In values \"\\;\" is \";\", \"\\\\\" is \"\\\" and a leading "
    "\"\\/\" is \"/\".\n"
    "Task list: one line per task: i id (first 8 chars), n number, s "
    "status, y type (absent: feature), p priority (absent: 3), as "
    "assignee (first 8); prose: title.\n"
    "Task record, group t: i id, n number, s status, y type, p "
    "priority, pr project (first 8), as assignee, br branch, pts story "
    "points, qs QA script, qt QA type, dp docs path, ti title; groups "
    "lb labels (l), rp repos (r), bk blocked by (b); prose: "
    "description.\n"
    "Status: b backlog, t todo, i in_progress, r review, d done, x "
    "cancelled. Type: f feature, b bug, r refactor, d docs, i infra; "
    "other words in full.\n"
    "A task_id is the full id, the number as #n or n, or an id prefix "
    "like the 8 characters a row shows; numbers and prefixes resolve in "
    "the configured project.";

}  // namespace halvoro::mcp
