#ifndef HALVORO_CMD_MCP_PROTOCOL_LOG_WRITER_H_
#define HALVORO_CMD_MCP_PROTOCOL_LOG_WRITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvoro::mcp {

// "YYYY/MM/DD hh:mm:ss " for now, in local time. The text stays valid until
// the calling thread asks again; it is made once a second per thread.
std::string_view logStamp();

// Writes text to a file descriptor it does not own, in batches made by a
// thread of its own once started: a caller only appends to a bounded buffer
// (the lock is held to append or to swap buffers, never across a write), and
// while text comes fast it is written at most once per `interval`, or at once
// when the buffer passes half full. Text coming slowly is written at once.
// Text keeps the order in which write() calls took the lock, and stays whole
// (a direct write racing start() itself may come after text batched just
// after it).
//
// Before start() and after stop(), write() writes directly, in one write(2)
// per call, in the caller's thread; text given while the writer stops is
// still written by it, ahead of anything written directly afterwards.
//
// A full buffer holds the caller for `full_wait` at most, while the writer
// writes the batch before; when that brings no room, the text is dropped and
// counted, and later callers drop at once until the writer moves again. The
// writer says how many went, in a line of its own, as soon as it can
// ("log: N lines dropped (buffer full)"). A descriptor that fails (closed,
// a pipe whose reader left, with SIGPIPE ignored) loses what was written to
// it; a pipe nobody drains holds the writer, and flush() and stop() wait for
// it only as long as they are told. All members are safe from any thread.
class LogWriter {
 public:
  struct Options {
    size_t capacity = 1 << 20;  // bytes waiting to be written, at most
    std::chrono::milliseconds interval{5};
    std::chrono::milliseconds full_wait{100};
  };

  explicit LogWriter(int fd) : LogWriter(fd, Options{}) {}
  LogWriter(int fd, Options options);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Waits until the writer has written everything and ended, however long
  // the descriptor takes.
  ~LogWriter();

  // Starts the writer thread; nothing when it runs already. A writer that
  // was told to stop and has not ended yet is left to end.
  void start();

  // Appends the pieces as one text (callers end a line with "\n").
  void write(std::initializer_list<std::string_view> pieces);

  // Returns once everything given before the call is written (true), or
  // when `limit` has passed (false).
  bool flush(std::chrono::milliseconds limit);

  // Writes what is buffered and ends the writer thread: true when it ended
  // within `limit`. Otherwise the thread goes on until it has written
  // everything, and later text still goes to it.
  bool stop(std::chrono::milliseconds limit);

  // Texts dropped since the start, write(2) calls made (batched or direct),
  // and texts given.
  uint64_t dropped() const;
  uint64_t writes() const;
  uint64_t texts() const;

 private:
  void run();
  bool urgent() const;  // REQUIRES: mu_ held
  void writeOut(std::string_view data);
  void joinEnded();

  const int fd_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer waits on it
  std::condition_variable written_;  // flush() and stop() wait on it
  std::condition_variable room_;     // write() waits on it when full
  // Guarded by mu_.
  std::string pending_;
  bool running_ = false;  // the thread takes what write() gives
  bool stopping_ = false;
  bool idle_ = false;   // the writer waits for text, with no timer
  bool stuck_ = false;  // a caller found no room in time
  int flushers_ = 0;
  int waiting_for_room_ = 0;
  uint64_t given_bytes_ = 0;
  uint64_t done_bytes_ = 0;  // written, or lost to a failing descriptor
  uint64_t dropped_total_ = 0;
  uint64_t dropped_unsaid_ = 0;
  uint64_t texts_ = 0;
  std::chrono::steady_clock::time_point last_write_;
  std::atomic<uint64_t> writes_{0};

  std::mutex join_mu_;
  std::thread thread_;  // Guarded by join_mu_.
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_LOG_WRITER_H_
