#ifndef HALVORO_INTERNAL_UFNPB_UFNPB_H_
#define HALVORO_INTERNAL_UFNPB_UFNPB_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/message.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "halvoro/v1/tasks.pb.h"
#include "internal/ufn/builder.h"

namespace halvoro::ufnpb {

// The UFN encodings of tasks and task lists, with their dictionaries of
// one-letter codes. The dictionaries and the row template are built during
// static initialisation and only read afterwards, so every function here may
// run on any number of threads at once.

// Task status word -> code (backlog b, todo t, in_progress i, review r,
// done d, cancelled and canceled x).
extern const ufn::CodeMap kStatusCodes;
// Task type word -> code (feature f, bug b, refactor r, docs d, infra i).
extern const ufn::CodeMap kTypeCodes;
// The row template of task lists: i (id, cut to 8), n (number), s (status,
// coded), y (type, coded, default feature), p (priority, default 3),
// as (assignee_id, cut to 8).
extern const std::vector<ufn::ColumnSpec> kTaskColumns;

// The dictionary's code for `word`, or `word` itself. The result views
// either the dictionary or `word`.
std::string_view codeOr(const ufn::CodeMap& dict, std::string_view word);

// `v` in decimal, or the empty text for 0.
std::string nzInt(int32_t v);

// One row per task, in list order, joined by single line feeds (none after
// the last); the title is each row's prose. An empty list gives "".
std::string Tasks(const google::protobuf::RepeatedPtrField<v1::Task>& tasks);

// One task as a UFN record: group t with its fields, the groups lb, rp and
// bk for non-empty labels, repos and blocked_by, and the description as prose.
std::string TaskRecord(const v1::Task& task);

// The UFN text of a value that has a UFN form: a Task (TaskRecord) or a
// TaskList (Tasks), recognised by exact type. Any other record, one that
// holds tasks included, gives nullopt.
std::optional<std::string> Encode(const google::protobuf::Message& value);

}  // namespace halvoro::ufnpb

#endif  // HALVORO_INTERNAL_UFNPB_UFNPB_H_
