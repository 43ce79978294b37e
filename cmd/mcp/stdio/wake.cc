#include "cmd/mcp/stdio/wake.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace halvoro::mcp {
namespace {

static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler uses these atomics");

std::atomic<bool> g_held{false};
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_also_fd{-1};
// The signals counted since holdEndSignals(), and how many of them had come
// when the last scope ended.
std::atomic<int> g_signals{0};
std::atomic<int> g_seen{0};
// What a signal ends the process with; -1 until endOnSignal().
std::atomic<int> g_exit_status{-1};

struct sigaction g_old_pipe {};

void tell(int fd) {
  if (fd < 0) return;
  const char b = 's';
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

void onSignal(int) {
  const int saved_errno = errno;
  // Counted before the status is read, as endOnSignal() stores the status
  // before it reads the count: one of the two sees the other.
  g_signals.fetch_add(1);
  if (const int status = g_exit_status.load(); status >= 0) ::_exit(status);
  tell(g_wake_fd.load());
  tell(g_also_fd.load());
  errno = saved_errno;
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

void holdEndSignals() {
  if (g_held.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Serving waits in poll(), which a signal ends whatever the flags; code
  // that runs after serving (writing the last words, the teardown) must not
  // see a write cut short by a signal it never asked about.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void endOnSignal(int status) {
  holdEndSignals();
  g_exit_status.store(status);
  if (g_signals.load() != g_seen.load()) ::_exit(status);
}

SignalScope::SignalScope(const WakePipe& pipe, int also_fd) {
  holdEndSignals();
  g_wake_fd.store(pipe.writeFd());
  g_also_fd.store(also_fd);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &g_old_pipe);
  // One that came during start-up, before anyone was told.
  if (signalled()) {
    tell(pipe.writeFd());
    tell(also_fd);
  }
}

SignalScope::~SignalScope() {
  g_wake_fd.store(-1);
  g_also_fd.store(-1);
  // A signal from here on comes after serving. One that lands just before
  // this line counts as seen by serving, which may never have looked at
  // it: the teardown then simply runs to its end.
  g_seen.store(g_signals.load());
  sigaction(SIGPIPE, &g_old_pipe, nullptr);
}

bool SignalScope::signalled() { return g_signals.load() != g_seen.load(); }

}  // namespace halvoro::mcp
