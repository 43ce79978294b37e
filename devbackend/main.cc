// halvoro-devbackend: the sample Halvoro server for demos and manual runs.
//   halvoro-devbackend [-port N]
// Serves plaintext gRPC on 127.0.0.1 (N, or a free port when 0 or absent),
// writes its address as the first line on standard output, and runs until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devbackend/devbackend.h"
#include "devbackend/sample.h"

namespace {

int runMain(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-port" || arg == "--port") && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) {
        std::fprintf(stderr, "invalid port %s\n", argv[i]);
        return 2;
      }
      port = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "Usage: %s [-port N]\n", argv[0]);
      return 2;
    }
  }
  // Block the stop signals before gRPC starts its threads, so that only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto backend = halvoro::devbackend::Backend::Start({.port = port});
  if (!backend.ok()) {
    std::fprintf(stderr, "%s\n",
                 std::string(backend.status().message()).c_str());
    return 1;
  }
  halvoro::devbackend::ServeSampleData(backend->get());
  std::printf("%s\n", (*backend)->address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return runMain(argc, argv); }
