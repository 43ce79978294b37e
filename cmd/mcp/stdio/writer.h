#ifndef HALVORO_CMD_MCP_STDIO_WRITER_H_
#define HALVORO_CMD_MCP_STDIO_WRITER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/mcp/stdio/wake.h"

struct iovec;

namespace halvoro::mcp {

// Writes answer lines to the host. Thread-safe: each write() puts its whole
// lines out under one lock, so lines from the reader and from completed
// calls never interleave. The first failed write (the host has gone) is
// kept, wakes the reader, and ends all writing: later writes fail at once.
//
// A write never waits without a limit for a host that has stopped reading:
// it waits for the descriptor together with the writer's stop pipe. Once a
// byte is in that pipe (the signal handler writes one), a blocked write
// goes on for at most `grace`, then gives up; abandon() makes it give up at
// once. Either way the writer counts as failed, and the line under way may
// be left half written. A pipe is written through a descriptor of its own
// that does not block, so the host's descriptor keeps its flags; a socket
// is written without blocking; anything else (a file) with plain writes.
class Writer {
 public:
  // `wake` must outlive the writer.
  Writer(int fd, const WakePipe* wake, std::chrono::milliseconds grace);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False when the writer's pipe could not be made.
  bool ok() const { return stop_[1] >= 0; }
  // The write end of the stop pipe.
  int stopFd() const { return stop_[1]; }

  // Writes `lines`: one or more whole lines, each ending in a line feed. On
  // failure gives false and, for the write that failed first with an error
  // of the descriptor, its text in *error ("write /dev/stdout: <reason>");
  // later failures, and writes given up, leave *error empty.
  bool write(std::string_view lines, std::string* error) {
    return write(lines, {}, {}, error);
  }
  // The same for lines given in three parts, written one after the other as
  // if they were one text, with as few system calls as they allow.
  bool write(std::string_view head, std::string_view body,
             std::string_view tail, std::string* error);

  // Makes every write that is blocked now, or would block later, give up.
  // Any thread; never waits.
  void abandon();

  // The first error's text, or empty (also when writes were only given up).
  std::string failure();
  // True once a write has failed or been given up. Never waits for a write
  // under way.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  enum class Mode { kPlain, kPipe, kSocket };

  // Waits until the descriptor takes more; false when the write must give
  // up instead.
  bool waitWritable();
  ssize_t writeSome(const ::iovec* iov, int count);

  const int fd_;     // where the bytes go
  int own_fd_ = -1;  // our own non-blocking descriptor of a pipe, or -1
  Mode mode_ = Mode::kPlain;
  const WakePipe* const wake_;
  const std::chrono::milliseconds grace_;
  int stop_[2] = {-1, -1};
  // When blocked writes give up, in steady-clock nanoseconds; 0 = not yet
  // known.
  std::atomic<int64_t> give_up_at_{0};
  std::mutex mu_;
  std::string failure_;  // Guarded by mu_.
  std::atomic<bool> failed_{false};
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_STDIO_WRITER_H_
