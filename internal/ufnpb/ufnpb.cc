/*
 * Turns task messages into UFN text in two shapes: a compact row per task for lists, and a full
 * grouped record for a single task. Encode picks the shape by the message's dynamic type. Both
 * shapes share the code dictionaries, but only rows go through the column template, so defaults
 * are dropped there while a record writes them.
 */
#include "internal/ufnpb/ufnpb.h"

#include <charconv>

namespace halvoro::ufnpb {
namespace {

// Decimal text of an int32 in a caller's buffer.
struct DecimalText {
  // The longest int32 text, "-2147483648", takes 11 bytes and so fits in buf. No terminating zero
  // is written; len marks the end.
  explicit DecimalText(int32_t v)
      : len(std::to_chars(buf, buf + sizeof buf, v).ptr - buf) {}
  // The view points into this object, which must outlive it.
  std::string_view view() const { return {buf, len}; }
  char buf[12];
  size_t len;
};

}  // namespace

const ufn::CodeMap kStatusCodes = {
    {"backlog", "b"}, {"todo", "t"},      {"in_progress", "i"}, {"review", "r"},
    {"done", "d"},    {"cancelled", "x"}, {"canceled", "x"},
};

const ufn::CodeMap kTypeCodes = {
    {"feature", "f"}, {"bug", "b"},   {"refactor", "r"},
    {"docs", "d"},    {"infra", "i"},
};

// The order must match the values array in Tasks, since a row pairs values and columns by
// position.
const std::vector<ufn::ColumnSpec> kTaskColumns = {
    {.key = "i", .max_len = 8},
    {.key = "n"},
    {.key = "s", .dict = &kStatusCodes},
    {.key = "y", .dict = &kTypeCodes, .default_value = "feature"},
    {.key = "p", .default_value = "3"},
    {.key = "as", .max_len = 8},
};

std::string_view codeOr(const ufn::CodeMap& dict, std::string_view word) {
  auto it = dict.find(word);
  return it != dict.end() ? std::string_view(it->second) : word;
}

std::string nzInt(int32_t v) {
  return v == 0 ? std::string() : std::string(DecimalText(v).view());
}

std::string Tasks(const google::protobuf::RepeatedPtrField<v1::Task>& tasks) {
  // Room for all rows at once (title plus a usual share for the columns),
  // so a long list is not copied through many regrowths.
  size_t size = 0;
  for (const v1::Task& task : tasks) size += task.title().size() + 64;
  std::string out;
  out.reserve(size);
  for (int k = 0; k < tasks.size(); ++k) {
    if (k > 0) out.push_back('\n');
    const v1::Task& task = tasks.Get(k);
    // Named locals keep the digits alive until AppendRow has read the views.
    const DecimalText number(task.number()), priority(task.priority());
    const std::string_view values[] = {task.id(),       number.view(),
                                       task.status(),   task.type(),
                                       priority.view(), task.assignee_id()};
    ufn::AppendRow(kTaskColumns, values, task.title(), &out);
  }
  return out;
}

std::string TaskRecord(const v1::Task& task) {
  // Number and priority are written even when 0, while nzInt turns 0 story points into an empty
  // value, which Field leaves out.
  ufn::Builder b;
  b.Open("t")
      .Field("i", task.id())
      .Field("n", DecimalText(task.number()).view())
      .Field("s", codeOr(kStatusCodes, task.status()))
      .Field("y", codeOr(kTypeCodes, task.type()))
      .Field("p", DecimalText(task.priority()).view())
      .Field("pr", ufn::ShortID(task.project_id(), 8))
      .Field("as", task.assignee_id())
      .Field("br", task.branch())
      .Field("pts", nzInt(task.story_points()))
      .Field("qs", task.qa_script_path())
      .Field("qt", task.qa_type())
      .Field("dp", task.docs_path())
      .Field("ti", task.title());
  const auto group =
      [&b](std::string_view name, std::string_view key,
           const google::protobuf::RepeatedPtrField<std::string>& items) {
        // The test is on the list, not on its items: a list of empty strings still writes the
        // group name and its "/".
        if (items.empty()) return;
        b.Open(name);
        for (const std::string& item : items) b.Field(key, item);
        b.Close();
      };
  group("lb", "l", task.labels());
  group("rp", "r", task.repos());
  group("bk", "b", task.blocked_by());
  b.Close();
  b.Prose(task.description());
  return std::move(b).String();
}

std::optional<std::string> Encode(const google::protobuf::Message& value) {
  if (const auto* task = dynamic_cast<const v1::Task*>(&value))
    return TaskRecord(*task);
  if (const auto* list = dynamic_cast<const v1::TaskList*>(&value))
    return Tasks(list->tasks());
  return std::nullopt;
}

}  // namespace halvoro::ufnpb
