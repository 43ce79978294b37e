#ifndef HALVORO_CMD_MCP_TOOLS_TASK_REF_H_
#define HALVORO_CMD_MCP_TOOLS_TASK_REF_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/backend/backend.h"
#include "cmd/mcp/backend/settings.h"
#include "cmd/mcp/calls/call_loop.h"
#include "cmd/mcp/protocol/tool.h"

namespace halvoro::mcp {

// The project whose tasks short references name; read at every resolution.
inline constexpr char kProjectEnv[] = "HALVORO_PROJECT";

// The most tasks one resolution lists.
inline constexpr int kTaskRefListLimit = 100000;

// Turns a task reference into a full task id without blocking, and gives
// it to `then`. A reference is a full id (36 bytes with four "-", given as
// is without any call), or a task number or an id prefix, either with one
// optional leading "#". The latter two are looked up among the tasks of the
// project in HALVORO_PROJECT with one ListTasks call, on `loop`: a decimal
// number (sign and leading zeros allowed, signed 64-bit range) names the
// first task with that number; anything else names the one task whose id
// begins with it, byte for byte.
//
// Never fails: whenever no single task is found (no project set, the
// listing fails, no match, several prefix matches, or an empty reference
// such as "" or "#") `then` gets the reference unchanged, "#" included, and
// the server's answer to it decides. `then` runs once: at once on this
// thread when no listing is needed, else on the loop's thread. Cancelling
// `call` cancels the listing.
void resolveTaskID(const Settings& settings, CallLoop* loop,
                   const KxClients& kx, const std::string& ref,
                   const ToolCallPtr& call,
                   std::function<void(const std::string& id)> then);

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

#endif  // HALVORO_CMD_MCP_TOOLS_TASK_REF_H_
