#ifndef HALVORO_CMD_MCP_WRITER_H_
#define HALVORO_CMD_MCP_WRITER_H_

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/mcp/wake.h"

namespace halvoro::mcp {

// Writes answer lines to the host. Thread-safe: each write() puts its whole
// lines out under one lock, so lines from the reader and from completed
// calls never interleave. The first failed write (the host has gone) is
// kept, wakes the reader, and ends all writing: later writes fail at once.
class Writer {
 public:
  // `wake` must outlive the writer.
  Writer(int fd, const WakePipe* wake) : fd_(fd), wake_(wake) {}

  // Writes `lines`: one or more whole lines, each ending in a line feed. On
  // failure gives false and, for the write that failed first, the error
  // text in *error ("write /dev/stdout: <reason>"); later failures leave
  // *error empty.
  bool write(std::string_view lines, std::string* error) {
    return write(lines, {}, {}, error);
  }
  // The same for lines given in three parts, written one after the other as
  // if they were one text, with as few system calls as they allow.
  bool write(std::string_view head, std::string_view body,
             std::string_view tail, std::string* error);

  // The first failure's text, or empty.
  std::string failure();
  // True once a write has failed. Never waits for a write under way.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  const int fd_;
  const WakePipe* const wake_;
  std::mutex mu_;
  std::string failure_;  // Guarded by mu_.
  std::atomic<bool> failed_{false};
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_WRITER_H_
