// A recording backend in a process of its own, so that a test can kill it
// outright (SIGKILL: its sockets close with calls still under way).
//   held_backend [PORT]
// Holds every GetSystemStatus call unanswered. Writes "port N" on standard
// output, then "calls N" each time the number of calls received grows, and
// runs until its standard input ends or its parent dies.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "devbackend/devbackend.h"

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  absl::StatusOr<std::unique_ptr<halvoro::devbackend::Backend>> backend =
      halvoro::devbackend::Backend::Start({.port = port});
  if (!backend.ok()) {
    std::fprintf(stderr, "%s\n", backend.status().ToString().c_str());
    return 1;
  }
  halvoro::devbackend::Reply held;
  held.hold = true;
  (*backend)->SetReply("AdminService/GetSystemStatus", held);
  std::printf("port %d\n", (*backend)->port());
  std::fflush(stdout);

  std::thread([b = backend->get()] {
    for (size_t n = 1;; ++n) {
      while (!b->WaitForCalls(n, std::chrono::hours(1))) {
      }
      std::printf("calls %zu\n", n);
      std::fflush(stdout);
    }
  }).detach();

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);  // held calls are never answered, not even at the end
}
