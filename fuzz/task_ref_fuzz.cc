// The argument rule and task references. Input: a line that is read as the
// tool arguments (JSON, or a bare reference when it does not parse), then
// lines of task ids that make up the project's task list, numbered from 1.
#include <string>
#include <vector>

#include "cmd/mcp/protocol/json_depth.h"
#include "cmd/mcp/tools/args.h"
#include "cmd/mcp/tools/task_ref.h"
#include "cmd/mcp/tools/value_text.h"
#include "fuzz/fuzz_target.h"
#include "nlohmann/json.hpp"

namespace {

using nlohmann::json;

// The deepest nesting of arrays and objects in `v`, without recursion.
size_t depthOf(const json& v) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> todo = {{&v, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const json& child : *node) todo.push_back({&child, depth + 1});
  }
  return deepest;
}

void checkReference(std::string_view ref, const halvoro::v1::TaskList& list) {
  using halvoro::mcp::findTask;
  const std::optional<std::string_view> key = halvoro::mcp::taskLookupKey(ref);
  if (!key.has_value()) return;
  FUZZ_CHECK(!key->empty());
  FUZZ_CHECK(*key == ref || (ref.starts_with('#') && *key == ref.substr(1)));
  const std::optional<std::string> id = findTask(list, *key);
  if (!id.has_value()) return;
  bool listed = false;
  for (const halvoro::v1::Task& t : list.tasks())
    listed = listed || t.id() == *id;
  FUZZ_CHECK(listed);
}

}  // namespace

HALVORO_FUZZ_TARGET(task_ref) {
  const size_t nl = data.find('\n');
  const std::string_view line = data.substr(0, nl);
  halvoro::v1::TaskList list;
  for (std::string_view rest =
           nl == std::string_view::npos ? "" : data.substr(nl + 1);
       !rest.empty();) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    halvoro::v1::Task* t = list.add_tasks();
    t->set_id(std::string(rest.substr(0, end)));
    t->set_number(list.tasks_size());
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }

  const json arguments = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (arguments.is_discarded()) {
    checkReference(line, list);
    return;
  }
  // The raw depth scan agrees with the parsed value at every bound. (The
  // parser stops at a NUL byte as if the text ended there; the scan does
  // not, so such lines are left out of the comparison.)
  if (line.find('\0') == std::string_view::npos) {
    const size_t depth = depthOf(arguments);
    FUZZ_CHECK(halvoro::mcp::jsonDepthWithin(line, depth));
    if (depth > 0) FUZZ_CHECK(!halvoro::mcp::jsonDepthWithin(line, depth - 1));
  }

  const halvoro::mcp::Args args(arguments);
  const std::string ref = args.str("task_id");
  if (!arguments.is_object() || !arguments.contains("task_id") ||
      !arguments["task_id"].is_string()) {
    FUZZ_CHECK(ref.empty());
  }
  if (const std::optional<double> n = args.num("step")) {
    FUZZ_CHECK(arguments["step"].is_number());
  }
  std::string text;
  const json* step = args.raw("step");
  halvoro::mcp::appendValueText(step != nullptr ? *step : arguments, &text);
  checkReference(ref, list);
}
