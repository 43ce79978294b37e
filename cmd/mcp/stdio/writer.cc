/*
 * Puts whole lines on a descriptor and stops waiting once a deadline has passed. The constructor
 * picks a mode from the descriptor's type; write() sends the parts under the lock through
 * writeSome(), and on EAGAIN sleeps in waitWritable() until there is room or no time left. The
 * deadline is one atomic shared by all waits: the first wait that sees the stop pipe sets it, and
 * abandon() overwrites it. After a failure the flag stays set and the reader is woken.
 */
#include "cmd/mcp/stdio/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvoro::mcp {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Writer::Writer(int fd, const WakePipe* wake, std::chrono::milliseconds grace)
    : fd_(fd), wake_(wake), grace_(grace) {
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
  } else if (S_ISFIFO(st.st_mode)) {
    // Opening the pipe again gives a file description of our own, whose
    // O_NONBLOCK the host (and our standard error, when it shares the
    // host's description) never sees.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // When this fails the mode stays kPlain, and writes go to the descriptor that was passed in.
    own_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own_fd_ >= 0) mode_ = Mode::kPipe;
  }
}

Writer::~Writer() {
  if (own_fd_ >= 0) ::close(own_fd_);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void Writer::abandon() {
  // 1 is a moment long past on the steady clock, so waitWritable() finds no time left, while 0
  // would read as no deadline. It is stored before the byte goes out, so a poll which that byte
  // wakes finds it.
  give_up_at_.store(1, std::memory_order_release);
  const char b = 'a';
  [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
}

ssize_t Writer::writeSome(const ::iovec* iov, int count) {
  switch (mode_) {
    case Mode::kSocket: {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov);
      msg.msg_iovlen = static_cast<size_t>(count);
      return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    case Mode::kPipe:
      return ::writev(own_fd_, iov, count);
    case Mode::kPlain:
      break;
  }
  return ::writev(fd_, iov, count);
}

bool Writer::waitWritable() {
  const int out = mode_ == Mode::kPipe ? own_fd_ : fd_;
  for (;;) {
    int64_t give_up = give_up_at_.load(std::memory_order_acquire);
    pollfd fds[2] = {{out, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
    int timeout = -1;
    if (give_up != 0) {
      const int64_t left = give_up - nowNanos();
      if (left <= 0) return false;
      // Rounded up to whole milliseconds: with 0.3 ms left poll sleeps 1 ms instead of spinning
      // with a timeout of 0.
      timeout =
          static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 1 << 30));
    }
    // Once the stop pipe has spoken, only the clock matters.
    const int n = ::poll(fds, give_up != 0 ? 1 : 2, timeout);
    if (n < 0 && errno != EINTR) return true;  // the write will say why
    if (n > 0 && fds[0].revents != 0) return true;
    if (give_up == 0 && n > 0 && fds[1].revents != 0) {
      int64_t expected = 0;
      // Only a deadline of 0 is replaced, so an abandon() that came first keeps its 1.
      give_up_at_.compare_exchange_strong(expected,
                                          nowNanos() + grace_.count() * 1000000,
                                          std::memory_order_acq_rel);
    }
  }
}

bool Writer::write(std::string_view head, std::string_view body,
                   std::string_view tail, std::string* error) {
  iovec iov[3];
  size_t count = 0;
  for (std::string_view p : {head, body, tail}) {
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (failed()) return false;
  iovec* next = iov;
  while (count > 0) {
    const ssize_t n = writeSome(next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitWritable()) continue;
      failed_.store(true, std::memory_order_release);
      wake_->wake();
      return false;
    }
    if (n <= 0) {
      failure_ = std::string("write /dev/stdout: ") +
                 (n < 0 ? std::strerror(errno) : "short write");
      *error = failure_;
      failed_.store(true, std::memory_order_release);
      wake_->wake();
      return false;
    }
    // Skip what went out; a part written only in part keeps its rest.
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      // With parts of 10, 5 and 3 bytes and 12 written, the first is dropped and the second keeps
      // its last 3 bytes, so two parts remain.
      if (done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --count;
      } else {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
        done = 0;
      }
    }
  }
  return true;
}

std::string Writer::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

}  // namespace halvoro::mcp
