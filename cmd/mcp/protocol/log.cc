#include "cmd/mcp/protocol/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "cmd/mcp/protocol/log_writer.h"

namespace halvoro::mcp {
namespace {

constexpr std::chrono::seconds kExitWait{2};

// Never destroyed: a writer still held by a standard error that takes
// nothing must not be joined as the process exits, and lines logged from
// static destructors still need somewhere to go.
LogWriter& stderrWriter() {
  static LogWriter* const writer = new LogWriter(STDERR_FILENO);
  return *writer;
}

}  // namespace

void logLine(std::string_view message) {
  stderrWriter().write({logStamp(), message, "\n"});
}

void logText(std::string_view text) { stderrWriter().write({text}); }

void startLogWriter() {
  static std::once_flag at_exit;
  // Registered before the writer starts: handlers and destructors of
  // statics made later run before it and are still batched; those made
  // earlier run after it and write directly.
  std::call_once(at_exit, [] {
    stderrWriter();
    std::atexit([] { stderrWriter().stop(kExitWait); });
  });
  stderrWriter().start();
}

bool flushLog(std::chrono::milliseconds limit) {
  return stderrWriter().flush(limit);
}

bool stopLogWriter(std::chrono::milliseconds limit) {
  return stderrWriter().stop(limit);
}

}  // namespace halvoro::mcp
