#ifndef HALVORO_CMD_MCP_TASK_REF_H_
#define HALVORO_CMD_MCP_TASK_REF_H_

#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/backend.h"
#include "cmd/mcp/settings.h"

namespace halvoro::mcp {

// The project whose tasks short references name; read at every resolution.
inline constexpr char kProjectEnv[] = "HALVORO_PROJECT";

// The most tasks one resolution lists.
inline constexpr int kTaskRefListLimit = 100000;

// Turns a task reference into a full task id. A reference is a full id (36
// bytes with four "-", returned as is without any call), or a task number
// or an id prefix, either with one optional leading "#". The latter two are
// looked up among the tasks of the project in HALVORO_PROJECT with one
// ListTasks call: a decimal number (sign and leading zeros allowed, signed
// 64-bit range) names the first task with that number; anything else names
// the one task whose id begins with it, byte for byte.
//
// Never fails: whenever no single task is found (no project set, the
// listing fails, no match, several prefix matches, or an empty reference
// such as "" or "#") the reference is returned unchanged, "#" included, and
// the server's answer to it decides. Thread-safe.
std::string resolveTaskID(const Settings& settings, const KxClients& kx,
                          const std::string& ref);

// The part of a reference to look up among the project's tasks: the
// reference without its one optional leading "#". Nothing when it needs no
// lookup: a full id, or an empty reference such as "" or "#".
std::optional<std::string_view> taskLookupKey(std::string_view ref);

// The id of the task that `wanted` (a lookup key) names in `list`: the first
// task with that number when it is a decimal number, else the one task whose
// id begins with it. Nothing when no single task matches.
std::optional<std::string> findTask(const v1::TaskList& list,
                                    std::string_view wanted);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TASK_REF_H_
