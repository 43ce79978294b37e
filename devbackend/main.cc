// halvoro-devbackend: the sample Halvoro server for demos and manual runs.
//   halvoro-devbackend [-port N] [-delay DURATION]
//   halvoro-devbackend -version
// Serves plaintext gRPC on 127.0.0.1 (N, or a free port when 0 or absent),
// writes its address as the first line on standard output, and runs until
// SIGINT or SIGTERM. With -delay every call waits that long ("5ms", "1.5s")
// before it is answered, as a busier server would.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "absl/synchronization/mutex.h"
#include "cmd/mcp/duration.h"
#include "cmd/mcp/version.h"
#include "devbackend/devbackend.h"
#include "devbackend/sample.h"

namespace {

// Reads the arguments into *options; false after printing why they are bad.
// *version is set by -version, which takes no other argument.
bool parseArgs(int argc, char** argv, halvoro::devbackend::Options* options,
               bool* version) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 2 && arg.starts_with("--")) arg.erase(0, 1);
    if (arg == "-version" && argc == 2) {
      *version = true;
      return true;
    }
    if ((arg != "-port" && arg != "-delay" && arg != "-log-metadata") ||
        i + 1 == argc) {
      std::fprintf(stderr,
                   "Usage: %s [-port N] [-delay DURATION] [-log-metadata KEY] "
                   "| -version\n",
                   argv[0]);
      return false;
    }
    const char* value = argv[++i];
    if (arg == "-log-metadata") {
      // One line on standard error for each call that carries the key.
      options->on_call =
          [key = std::string(value)](const halvoro::devbackend::Call& call) {
            if (std::optional<std::string> v = call.Header(key)) {
              std::fprintf(stderr, "metadata %s %s=%s\n", call.method.c_str(),
                           key.c_str(), v->c_str());
            }
          };
    } else if (arg == "-port") {
      char* end = nullptr;
      long port = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "invalid port %s\n", value);
        return false;
      }
      options->port = static_cast<int>(port);
    } else {
      std::optional<std::chrono::nanoseconds> delay =
          halvoro::mcp::parseDuration(value);
      if (!delay || delay->count() < 0) {
        std::fprintf(stderr, "invalid delay %s\n", value);
        return false;
      }
      options->delay = *delay;
    }
  }
  return true;
}

int runMain(int argc, char** argv) {
  // The system's abseil is built with its debugging aids on: each mutex
  // gRPC takes would also be entered in a lock graph to look for deadlocks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  halvoro::devbackend::Options options;
  // No one reads the calls of a server run on its own.
  options.record_calls = false;
  bool version = false;
  if (!parseArgs(argc, argv, &options, &version)) return 2;
  if (version) {
    // The program's name in place of halvoro-mcp's; the same version and
    // revision, as both are built from one source.
    std::string text = halvoro::mcp::versionText();
    text.replace(0, text.find(' '), "halvoro-devbackend");
    std::printf("%s\n", text.c_str());
    return 0;
  }
  // Block the stop signals before gRPC starts its threads, so that only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto backend = halvoro::devbackend::Backend::Start(options);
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
