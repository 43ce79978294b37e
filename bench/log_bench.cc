// The log line per request: one write(2) per line, as before the log writer
// starts, against lines batched by it; standard error is a pipe drained by
// a reader of its own, as under a service manager or a container runtime.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "cmd/mcp/protocol/log_writer.h"

namespace halvoro::mcp {
namespace {

constexpr std::string_view kLine =
    "HTTP 200 POST /mcp tools/call workflow_start 0.041ms in=143 out=108";

// A pipe read to the end by a thread, for the whole program.
class DrainedPipe {
 public:
  DrainedPipe() {
    if (::pipe(fds_) != 0) std::abort();
    reader_ = std::thread([fd = fds_[0]] {
      char buf[1 << 16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    reader_.detach();
  }
  int fd() const { return fds_[1]; }

 private:
  int fds_[2];
  std::thread reader_;
};

DrainedPipe& sink() {
  static DrainedPipe* const pipe = new DrainedPipe;
  return *pipe;
}

LogWriter* g_writer = nullptr;

// Arg 0: direct, one write(2) per line; 1: batched.
void BM_LogLine(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  if (state.thread_index() == 0) {
    g_writer = new LogWriter(sink().fd());
    if (batched) g_writer->start();
  }
  for (auto _ : state) g_writer->write({logStamp(), kLine, "\n"});
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (kLine.size() + 21));
  if (state.thread_index() == 0) {
    g_writer->stop(std::chrono::seconds(10));
    const double lines = static_cast<double>(g_writer->texts());
    state.counters["writes/line"] =
        static_cast<double>(g_writer->writes()) / lines;
    state.counters["dropped"] = static_cast<double>(g_writer->dropped());
    delete g_writer;
    g_writer = nullptr;
  }
  state.SetLabel(batched ? "batched" : "direct");
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace halvoro::mcp

BENCHMARK_MAIN();
