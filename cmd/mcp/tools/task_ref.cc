/*
 * Matches a short task reference against one listing of the project's tasks and hands on the full
 * id. resolveTaskID asks taskLookupKey for the text to look up; with none, or with no project set,
 * it answers at once. Otherwise it starts the listing, and findTask picks the task when the reply
 * arrives. Finding nothing is not an error here: the caller's own text goes on in place of an id.
 */
#include "cmd/mcp/tools/task_ref.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace halvoro::mcp {
namespace {

// Only the length and the number of dashes count; the other 32 bytes may be anything.
bool isFullID(std::string_view ref) {
  return ref.size() == 36 && std::count(ref.begin(), ref.end(), '-') == 4;
}

// The value of a decimal integer: an optional sign, then one or more ASCII
// digits and nothing else, within the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  // Checked before a "+" is dropped, so "+-5" is refused here; from_chars would take the "-5" left
  // over.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  // from_chars takes a "-" but no "+".
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value past the 64-bit range ends here, and findTask then treats the text as an id prefix.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> findTask(const v1::TaskList& list,
                                    std::string_view wanted) {
  // Digits always mean a number: "12345678" is not tried as an id prefix, even when no task has
  // that number.
  if (std::optional<int64_t> number = parseDecimal(wanted)) {
    for (const v1::Task& task : list.tasks()) {
      if (static_cast<int64_t>(task.number()) == *number) return task.id();
    }
    return std::nullopt;
  }
  const std::string* match = nullptr;
  for (const v1::Task& task : list.tasks()) {
    if (!std::string_view(task.id()).starts_with(wanted)) continue;
    if (match != nullptr) return std::nullopt;  // ambiguous
    match = &task.id();
  }
  if (match == nullptr) return std::nullopt;
  return *match;
}

std::optional<std::string_view> taskLookupKey(std::string_view ref) {
  if (isFullID(ref)) return std::nullopt;
  if (ref.starts_with('#')) ref.remove_prefix(1);
  // An empty reference would be a prefix of every id; it names no task.
  if (ref.empty()) return std::nullopt;
  return ref;
}

void resolveTaskID(const Settings& settings, CallLoop* loop,
                   const KxClients& kx, const std::string& ref,
                   const ToolCallPtr& call,
                   std::function<void(const std::string& id)> then) {
  std::optional<std::string_view> wanted = taskLookupKey(ref);
  const char* project = std::getenv(kProjectEnv);
  if (!wanted || project == nullptr || *project == '\0') {
    then(ref);
    return;
  }
  v1::ListTasksRequest req;
  req.set_project_id(project);
  req.set_limit(kTaskRefListLimit);
  // The callback holds its own copies of the reference and the key, because `wanted` is a view
  // into the caller's string, which may be gone when the reply comes.
  startCall<&v1::TaskService::Stub::PrepareAsyncListTasks>(
      settings, loop, kx.task.get(), req, call,
      [ref, wanted = std::string(*wanted), then = std::move(then)](
          const grpc::Status& status, const v1::TaskList& list) {
        then(status.ok() ? findTask(list, wanted).value_or(ref) : ref);
      });
}

}  // namespace halvoro::mcp
