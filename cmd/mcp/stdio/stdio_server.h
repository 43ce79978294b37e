#ifndef HALVORO_CMD_MCP_STDIO_STDIO_SERVER_H_
#define HALVORO_CMD_MCP_STDIO_STDIO_SERVER_H_

#include <chrono>

#include "absl/status/status.h"
#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/server.h"

namespace halvoro::mcp {

// How long calls in progress may still finish after a signal or a failed
// write, and how long a write blocked on a host that does not read goes on
// after a signal.
inline constexpr std::chrono::milliseconds kGrace{2000};

// Serves `server` over a pair of file descriptors: JSON-RPC 2.0, one
// message a line. Serves until `in_fd` ends (OK, after every admitted call
// is answered), a SIGINT/SIGTERM arrives or reading or writing fails (the
// error). After a signal, reading stops and the calls in progress get
// `grace` to finish: OK when every admitted call was answered and written
// in time, else Cancelled "context canceled" (within about `grace`, even
// when the host reads nothing more). A signal that came before, once
// holdEndSignals() had run, counts as one at the start. From its start to
// the end of the process no SIGINT or SIGTERM ends it by the default
// action (see holdEndSignals() and endOnSignal() in wake.h).
// Tool calls go through `calls` (built for stdio: a call that finds the
// queue full runs on the reader).
absl::Status serveStdio(const Server& server, CallService& calls, int in_fd,
                        int out_fd, std::chrono::milliseconds grace = kGrace);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_STDIO_STDIO_SERVER_H_
