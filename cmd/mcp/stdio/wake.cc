/*
 * Turns signals and wake-ups from other threads into bytes on a pipe, so a reader waiting on that
 * pipe notices them. The handler reaches its targets through file-level atomics, which SignalScope
 * fills before installing it and clears after putting the old handlers back. The flag behind
 * signalled() outlives the scope and is reset when the next one begins.
 */
#include "cmd/mcp/stdio/wake.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace halvoro::mcp {
namespace {

std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_also_fd{-1};
volatile sig_atomic_t g_signalled = 0;

struct sigaction g_old_int {};
struct sigaction g_old_term {};
struct sigaction g_old_pipe {};

void onSignal(int) {
  g_signalled = 1;
  for (const std::atomic<int>* target : {&g_wake_fd, &g_also_fd}) {
    const int fd = target->load();
    if (fd >= 0) {
      const char b = 's';
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
  }
}

}  // namespace

WakePipe::WakePipe() {
  // Neither end blocks: drain() stops at an empty pipe, and a byte dropped by a full one is not
  // missed, since the bytes already there wake the reader.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void WakePipe::wake() const {
  const char b = 'w';
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
}

void WakePipe::drain() const {
  char buf[64];
  while (::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

SignalScope::SignalScope(const WakePipe& pipe, int also_fd) {
  g_signalled = 0;
  g_wake_fd.store(pipe.writeFd());
  g_also_fd.store(also_fd);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &g_old_pipe);
}

SignalScope::~SignalScope() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  sigaction(SIGPIPE, &g_old_pipe, nullptr);
  g_wake_fd.store(-1);
  g_also_fd.store(-1);
}

bool SignalScope::signalled() { return g_signalled != 0; }

}  // namespace halvoro::mcp
