#ifndef HALVORO_CMD_MCP_STDIO_WAKE_H_
#define HALVORO_CMD_MCP_STDIO_WAKE_H_

namespace halvoro::mcp {

// A pipe whose read end wakes the reader: written by the signal handler, by
// a failed write, and by the calls the reader waits for. Wake-ups coalesce;
// the reader drains the pipe and then looks at what changed.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }
  // Async-signal-safe; never blocks.
  void wake() const;
  // Empties the pipe; never blocks.
  void drain() const;

 private:
  int fds_[2] = {-1, -1};
};

// From the first call (or the first SignalScope) until the process ends,
// SIGINT and SIGTERM never end it by their default action: each is counted,
// wakes the SignalScope in force, if any, and after endOnSignal() ends the
// process with the status given there. Calling again does nothing.
void holdEndSignals();

// From now on a SIGINT or SIGTERM ends the process at once with `status`
// (_exit: no destructors, no exit handlers), as does this call when one came
// after the last SignalScope ended (without a scope: any at all). For the end
// of a run whose outcome is known and whose output is all written: a signal
// during the teardown that follows must neither kill the process nor wait for
// that teardown. Calls holdEndSignals(); main thread, at most once.
void endOnSignal(int status);

// For its lifetime: SIGINT and SIGTERM set signalled(), wake `pipe` and
// write a byte to `also_fd` (when not -1: the writer's stop pipe, which
// nobody drains), and SIGPIPE is ignored, so a vanished host shows up as a
// failed write. A signal that came before the scope (after
// holdEndSignals()) counts as if it came at its start. Afterwards the
// signals stay held (see holdEndSignals()). One scope at a time per
// process.
class SignalScope {
 public:
  explicit SignalScope(const WakePipe& pipe, int also_fd = -1);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  static bool signalled();
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_STDIO_WAKE_H_
