#ifndef HALVORO_CMD_MCP_PROTOCOL_LOG_H_
#define HALVORO_CMD_MCP_PROTOCOL_LOG_H_

#include <chrono>
#include <string_view>

namespace halvoro::mcp {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (local time) to standard error as
// one piece. Until startLogWriter() that is one write(2) per line in the
// caller's thread; afterwards the line goes to the batching writer (see
// log_writer.h), in order with every other line and text given here. Safe
// from any thread.
void logLine(std::string_view message);

// Writes `text` to standard error as it is (no stamp, no newline added),
// by the same road as logLine, so that it keeps its place among the lines.
void logText(std::string_view text);

// From now on, lines go to standard error in batches written by a thread of
// their own, and never one write(2) per line while they come fast. Also
// arranges that exit() (and so a return from main) writes what is left,
// waiting at most 2 s for a standard error that takes nothing. Call once
// the process is set to serve; calling again does nothing.
void startLogWriter();

// Returns once every line given before the call is on standard error
// (true), or after `limit` (false); at once when the writer was not started.
bool flushLog(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Flushes as flushLog() does and ends the writer thread; later lines are
// written directly again. False when standard error took longer than
// `limit` (the writer then goes on in the background).
bool stopLogWriter(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_LOG_H_
