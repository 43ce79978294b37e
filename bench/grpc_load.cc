// grpc_load: how many GetSystemStatus calls a second a backend answers when
// nothing stands between it and its callers: C channels, each on its own
// connection, with K calls in flight in all, on gRPC's callback API. It
// tells whether the backend is the limit of a run through halvoro-mcp.
//
//   grpc_load --addr HOST:PORT [-c CHANNELS] [-k IN_FLIGHT]
//             [--duration-ms MS] [--pid PIDS] [--label NAME]
//             [--ceiling-of LABEL]
//
// Prints one JSON line: calls, calls_per_s, the driver's CPU µs per call
// and, with --pid (comma-separated), the CPU µs per call of those
// processes (utime+stime of all their threads). --ceiling-of names the
// server (http_load's label) whose status runs used the same backend: http_load
// --scaling sets those runs beside this ceiling.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "bench/bench_util.h"
#include "grpcpp/grpcpp.h"
#include "halvoro/v1/admin.grpc.pb.h"
#include "nlohmann/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using halvoro::bench::die;

// utime+stime of a process, all its threads, in µs.
double processCpuMicros(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + pid + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double pidsCpuMicros(const std::vector<std::string>& pids) {
  double total = 0;
  for (const std::string& pid : pids) total += processCpuMicros(pid);
  return total;
}

double selfCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// One caller: keeps its share of the calls in flight on one stub until the
// run ends, each answer starting the next call.
class Caller {
 public:
  Caller(std::shared_ptr<grpc::Channel> channel, const std::atomic<bool>* stop)
      : stub_(halvoro::v1::AdminService::NewStub(std::move(channel))),
        stop_(stop) {}

  void start() {
    auto* slot = new Slot;
    stub_->async()->GetSystemStatus(
        &slot->ctx, &request_, &slot->answer, [this, slot](grpc::Status s) {
          delete slot;
          if (!s.ok()) die("GetSystemStatus: " + s.error_message());
          calls_.fetch_add(1, std::memory_order_relaxed);
          if (!stop_->load(std::memory_order_relaxed)) {
            start();
            return;
          }
          std::lock_guard<std::mutex> lock(mu_);
          --in_flight_;
          idle_.notify_all();
        });
  }

  void run(int in_flight) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_ = in_flight;
    }
    for (int i = 0; i < in_flight; ++i) start();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

  uint64_t calls() const { return calls_.load(); }

 private:
  struct Slot {
    grpc::ClientContext ctx;
    halvoro::v1::SystemStatus answer;
  };

  std::unique_ptr<halvoro::v1::AdminService::Stub> stub_;
  const std::atomic<bool>* stop_;
  halvoro::v1::Empty request_;
  std::atomic<uint64_t> calls_{0};
  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;  // Guarded by mu_.
};

std::vector<std::string> splitPids(const std::string& list) {
  std::vector<std::string> pids;
  std::stringstream in(list);
  std::string pid;
  while (std::getline(in, pid, ',')) {
    if (!pid.empty()) pids.push_back(pid);
  }
  return pids;
}

int runMain(int argc, char** argv) {
  // The system's abseil is built with its debugging aids on: each mutex
  // gRPC takes would also be entered in a lock graph to look for deadlocks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string addr, label = "direct", ceiling_of;
  std::vector<std::string> pids;
  int channels = 4, in_flight = 64;
  long duration_ms = 3000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 == argc) die("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--addr") {
      addr = value;
    } else if (arg == "-c") {
      channels = std::atoi(value.c_str());
    } else if (arg == "-k") {
      in_flight = std::atoi(value.c_str());
    } else if (arg == "--duration-ms") {
      duration_ms = std::atol(value.c_str());
    } else if (arg == "--pid") {
      pids = splitPids(value);
    } else if (arg == "--label") {
      label = value;
    } else if (arg == "--ceiling-of") {
      ceiling_of = value;
    } else {
      die("unknown option " + arg);
    }
  }
  if (addr.empty() || channels < 1 || in_flight < channels || duration_ms < 1) {
    die("usage: grpc_load --addr HOST:PORT [-c CHANNELS] [-k IN_FLIGHT] "
        "[--duration-ms MS] [--pid PIDS] [--label NAME] [--ceiling-of LABEL]");
  }

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Caller>> callers;
  for (int c = 0; c < channels; ++c) {
    // A channel argument of its own keeps each channel off the others'
    // connection.
    grpc::ChannelArguments args;
    args.SetInt("halvoro.bench.channel", c);
    auto channel = grpc::CreateCustomChannel(
        addr, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                   std::chrono::seconds(10))) {
      die("cannot connect to " + addr);
    }
    callers.push_back(std::make_unique<Caller>(channel, &stop));
  }

  const double cpu0 = selfCpuMicros(), peer0 = pidsCpuMicros(pids);
  const auto t0 = Clock::now();
  for (int c = 0; c < channels; ++c) {
    callers[c]->run(in_flight / channels + (c < in_flight % channels));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
  stop = true;
  uint64_t calls = 0;
  for (auto& caller : callers) calls += caller->calls();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = selfCpuMicros() - cpu0, peer = pidsCpuMicros(pids) - peer0;
  for (auto& caller : callers) caller->wait();

  nlohmann::json line = {
      {"tool", "grpc_load"},
      {"label", label},
      {"channels", channels},
      {"in_flight", in_flight},
      {"calls", calls},
      {"calls_per_s", calls / seconds},
      {"driver_cpu_us_per_call", cpu / static_cast<double>(calls)},
  };
  if (!ceiling_of.empty()) line["ceiling_of"] = ceiling_of;
  if (!pids.empty())
    line["server_cpu_us_per_call"] = peer / static_cast<double>(calls);
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return runMain(argc, argv); }
