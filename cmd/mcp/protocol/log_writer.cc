/*
 * Puts log text on a file descriptor, directly in the caller's thread or, while the writer runs,
 * through a buffer that its thread empties in batches. write() appends to pending_ under mu_, and
 * run() swaps that buffer out and writes it with the lock released, so a slow descriptor holds
 * callers up only once the buffer is full. given_bytes_ and done_bytes_ tell flush() when its text
 * has been dealt with. Where both locks are held, join_mu_ is taken before mu_.
 */
#include "cmd/mcp/protocol/log_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace halvoro::mcp {

using std::chrono::steady_clock;

// The view points into a buffer of the calling thread and holds until that thread asks for a stamp
// in a later second.
std::string_view logStamp() {
  // localtime_r takes a process-wide lock; one call a second per thread
  // keeps busy threads from queueing on it.
  thread_local std::time_t second = -1;
  thread_local char stamp[32];
  thread_local size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm local{};
    localtime_r(&now, &local);
    size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  return {stamp, size};
}

LogWriter::LogWriter(int fd, Options options) : fd_(fd), options_(options) {}

LogWriter::~LogWriter() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_) {
      stopping_ = true;
      wake_.notify_one();
      // Waits without limit, since run() uses the members until it ends.
      written_.wait(lock, [this] { return !running_; });
    }
  }
  joinEnded();
}

void LogWriter::joinEnded() {
  std::lock_guard<std::mutex> join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void LogWriter::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
  }
  // A thread that has ended stays joinable until joined, and assigning over a joinable std::thread
  // terminates the process.
  joinEnded();
  std::lock_guard<std::mutex> join(join_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ || thread_.joinable()) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void LogWriter::write(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::unique_lock<std::mutex> lock(mu_);
  ++texts_;
  const auto fits = [&] { return pending_.size() + size <= options_.capacity; };
  // Text larger than the whole buffer could never fit, so it does not wait. After one wait runs
  // out, stuck_ spares later callers the same delay until the writer takes a batch.
  if (running_ && !fits() && !stuck_ && size <= options_.capacity) {
    ++waiting_for_room_;
    if (!room_.wait_for(lock, options_.full_wait, fits)) stuck_ = true;
    --waiting_for_room_;
  }
  // Looked at after the wait, which releases the lock and may see the writer end.
  if (!running_) {
    lock.unlock();
    std::string text;
    text.reserve(size);
    for (std::string_view p : pieces) text.append(p);
    writeOut(text);
    return;
  }
  if (!fits()) {
    ++dropped_total_;
    ++dropped_unsaid_;
    if (idle_) wake_.notify_one();
    return;
  }
  const bool was_empty = pending_.empty();
  const bool was_below_half = pending_.size() < options_.capacity / 2;
  for (std::string_view p : pieces) pending_.append(p);
  given_bytes_ += size;
  // The writer needs waking only when it waits with no timer, or when its
  // timer should be cut short.
  if ((was_empty && idle_) ||
      (was_below_half && pending_.size() >= options_.capacity / 2))
    wake_.notify_one();
}

bool LogWriter::urgent() const {
  return pending_.size() >= options_.capacity / 2 || flushers_ > 0 || stopping_;
}

void LogWriter::run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [this] {
      return !pending_.empty() || dropped_unsaid_ > 0 || stopping_;
    });
    idle_ = false;
    // Stopping alone does not end the loop: pending text and an unreported drop count go out
    // first.
    if (pending_.empty() && dropped_unsaid_ == 0) break;  // told to stop
    // Text coming fast gathers into one batch per interval.
    if (!urgent())
      wake_.wait_until(lock, last_write_ + options_.interval,
                       [this] { return urgent(); });
    batch.swap(pending_);
    stuck_ = false;
    if (waiting_for_room_ > 0) room_.notify_all();
    // Taken before the notice is added, because given_bytes_ does not count the notice.
    const uint64_t taken = batch.size();
    const uint64_t dropped = std::exchange(dropped_unsaid_, 0);
    lock.unlock();
    if (dropped > 0) {
      batch.append(logStamp());
      batch.append("log: " + std::to_string(dropped) +
                   (dropped == 1 ? " line" : " lines") +
                   " dropped (buffer full)\n");
    }
    writeOut(batch);
    batch.clear();
    lock.lock();
    last_write_ = steady_clock::now();
    done_bytes_ += taken;
    if (flushers_ > 0) written_.notify_all();
  }
  // The lock has been held since the buffer was found empty, so no text can be queued after the
  // last batch.
  running_ = false;
  written_.notify_all();
}

void LogWriter::writeOut(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    writes_.fetch_add(1, std::memory_order_relaxed);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor someone made non-blocking: wait until it takes more.
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // closed, broken or full: what is left cannot be written
  }
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!running_) return true;
  // Text given later does not prolong the wait: with 500 bytes given and 300 done, it ends at 500.
  const uint64_t target = given_bytes_;
  ++flushers_;
  wake_.notify_one();
  const bool done = written_.wait_for(
      lock, limit, [&] { return done_bytes_ >= target || !running_; });
  --flushers_;
  return done;
}

bool LogWriter::stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_) {
      stopping_ = true;
      wake_.notify_one();
      // On a timeout stopping_ stays set, and the thread still ends once it has drained the
      // buffer.
      if (!written_.wait_for(lock, limit, [this] { return !running_; }))
        return false;
    }
  }
  joinEnded();
  return true;
}

uint64_t LogWriter::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_total_;
}

uint64_t LogWriter::writes() const {
  return writes_.load(std::memory_order_relaxed);
}

uint64_t LogWriter::texts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return texts_;
}

}  // namespace halvoro::mcp
