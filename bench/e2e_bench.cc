// End-to-end benchmark: halvoro-mcp as a host sees it, beside a client that
// calls the same gRPC methods directly against the same backend.
//
// Starts halvoro-devbackend (the sample server) and, in this process, a
// backend of its own that answers every GetFileContent with a 1 MiB file.
// Prints a table and one JSON line (prefixed "e2e_bench: "), with each
// target and whether it is met. Usage:
//   e2e_bench [--quick]
// --quick makes a tenth of the calls (a smoke run, not figures to quote).
// --only local|status|repo_file|typed measures that kind of call alone (to
// hold two builds side by side, a run each in turn; typed: the CPU of
// answers with structuredContent beside those without).
// HALVORO_BENCH_MCP=<path> measures another build of the program.
// --profile runs one kind of call under `perf record -g` instead (under
// `perf stat` when the output's name ends in ".stat").
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "bench/bench_util.h"
#include "devbackend/devbackend.h"
#include "grpcpp/grpcpp.h"
#include "halvoro/v1/admin.grpc.pb.h"
#include "halvoro/v1/git.grpc.pb.h"
#include "nlohmann/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using halvoro::bench::die;
using halvoro::bench::Lines;
using halvoro::bench::percentile;
using halvoro::bench::writeAll;
using nlohmann::json;

// The content generator, the size field of the reply, the direct calls' expected payload and
// fileCheck() all rest on this one size. Its remainder by three is 1, so encodeBase64() takes its
// padded path for this file.
constexpr size_t kFileSize = 1 << 20;
// Program and direct runs alternate this many times; the figures are the
// medians (the machine is shared and noisy, so compare ratios from one run).
constexpr int kRounds = 7;

// The clock counts in its own integer ticks; converting through a double keeps the fraction, so
// 1500 ns gives 1.5 and not 1.
double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy, since percentile() wants its own vector; callers keep theirs in round order.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// A child on pipes: its standard input and output are ours; standard error
// is inherited.
struct Child {
  // In every descriptor field -1 means closed or not yet open, which lets closeInput() and wait()
  // run in either order without closing a number twice.
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output

  static Child start(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {}) {
    int to[2], from[2];
    // Close-on-exec keeps the pipe ends of one child out of the next one. Otherwise a later child
    // would hold a copy of an earlier child's input, and closing ours would no longer give that
    // earlier child an end of file. The copies dup2() makes at 0 and 1 do not carry the flag.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) die("pipe");
    // These are borrowed pointers into argv and, below, into environment. Both outlive the
    // execve() call, which wants arrays that end in a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets this PATH and the entries of env, nothing from our own environment, so
    // settings in the caller's shell do not change what is measured. execve() does not search
    // PATH, so args[0] has to be a path.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (const std::string& e : environment)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The arrays are built before the fork because this process runs gRPC threads by the time most
    // children start. Between fork and exec such a child may call just async-signal-safe
    // functions, which rules out allocating.
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execve(args[0], args.data(), envp.data());
      // Reached when execve() fails. _exit() skips the exit handlers and the copied stdio buffers,
      // which belong to the parent; the parent sees the failure as the end of the child's output.
      _exit(127);
    }
    // The parent gives up the child's ends. If it kept the write end of the output pipe, reads
    // would block after the child's death and not report the end of the input.
    close(to[0]);
    close(from[1]);
    return {pid, to[1], from[0]};
  }

  void closeInput() {
    if (in >= 0) close(in);
    in = -1;
  }

  int wait() {
    // The end of its input is what tells halvoro-mcp to finish, so it must come before waitpid(),
    // which would otherwise block. The output is closed after the exit, so a last write by the
    // child still has a reader.
    closeInput();
    int status = 0;
    waitpid(pid, &status, 0);
    if (out >= 0) close(out);
    out = -1;
    return status;
  }
};

// CPU time of every thread of `pid` so far, in microseconds.
double cpuMicros(pid_t pid) {
  // The kernel lists one directory per live thread here. The first number in a thread's schedstat
  // is its time on a CPU in nanoseconds, so 2,500,000 adds 2500 to the total. Callers subtract two
  // readings.
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    // A thread that ends between the listing and the open leaves the read failing, and it adds
    // nothing.
    if (in >> ns) total += ns / 1000.0;
  }
  closedir(d);
  return total;
}

// Peak and current resident memory of `pid`, in MiB.
std::pair<double, double> residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double hwm = 0, rss = 0;
  // A line looks like "VmHWM:   20480 kB". Skipping the six characters of the label leaves atof()
  // the blanks and the number, and it stops at the unit: 20480 / 1024 is 20 MiB. A line that is
  // absent leaves its figure at 0.
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
  }
  return {hwm, rss};
}

// The answer's id (a number) from the start of an answer line.
long answerId(std::string_view line) {
  // The match is exact, so the id must come right after the version and a notification ends the
  // run. strtol() stops at the comma behind the digits, which matters because the view has no
  // terminating null: `"id":42,"result"` gives 42.
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  if (line.substr(0, kHead.size()) != kHead)
    die("unexpected line: " + std::string(line.substr(0, 200)));
  return std::strtol(line.data() + kHead.size(), nullptr, 10);
}

// The result of one batch of calls. latency_us holds one entry per call in order of completion,
// while seconds spans the first send to the last answer; with several calls in flight the
// latencies therefore add up to more than seconds.
struct Run {
  size_t calls = 0;
  double seconds = 0;
  std::vector<double> latency_us;
  double server_cpu_us = 0;  // per call; 0 when not measured
  double p50() const { return percentile(latency_us, 0.5); }
  double p99() const { return percentile(latency_us, 0.99); }
  double perSecond() const { return calls / seconds; }
};

// With an empty wrapper the result is just b, so the program itself becomes args[0]; with a
// profiler in front, the profiler does.
std::vector<std::string> withArgs(std::vector<std::string> a,
                                  const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// halvoro-mcp on pipes, initialized.
class Program {
 public:
  // `wrapper` goes before the program on its command line (a profiler).
  Program(const std::string& binary, const std::string& addr,
          const std::vector<std::string>& env = {},
          std::vector<std::string> wrapper = {})
      : child_(Child::start(
            withArgs(std::move(wrapper), {binary, "-insecure", "-addr", addr}),
            env)),
        lines_(child_.out) {
    // The handshake uses id 0, which is why next_id_ starts at 1. The second message is a
    // notification and gets no answer, so the next line read after the initialize answer belongs
    // to the first tool call.
    writeAll(
        child_.in,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"e2e_bench","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n");
    // Blocking here makes a constructed Program ready for calls, and makes the constructor's
    // duration the cold start that main() measures.
    if (answerId(lines_.next()) != 0) die("initialize");
  }
  // Closes the input and waits for the exit, so one program is gone before the next is measured
  // and files it writes on its way out are complete.
  ~Program() { child_.wait(); }

  // With a wrapper this is the wrapper's process, so CPU and memory read through it would be the
  // wrapper's own.
  pid_t pid() const { return child_.pid; }

  // Sends every later call in the 2026 era (2026-07-28, with the _meta it
  // needs) instead of the 2025 era of the initialize above.
  void useModernEra() {
    // Spliced in directly behind the arguments value, hence the leading comma. call() builds its
    // request text afresh, so this takes effect from the next call() on.
    params_tail_ =
        R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
        R"("io.modelcontextprotocol/clientCapabilities":{}})";
  }

  // `calls` tools/call requests of `tool`, `depth` of them in flight at
  // once; `check` sees the first answer whole.
  Run call(const std::string& tool, const std::string& arguments, size_t calls,
           size_t depth, const std::function<void(std::string_view)>& check) {
    // Indexed by position in this batch, not by arrival, because answers may come back in another
    // order than the requests went out.
    std::vector<Clock::time_point> sent(calls);
    Run run;
    run.calls = calls;
    run.latency_us.reserve(calls);
    // Everything after the id is the same for the whole batch and is built once, so the driver's
    // work per request is small. The two closing braces end params and the request.
    const std::string head = R"(,"method":"tools/call","params":{"name":")" +
                             tool + R"(","arguments":)" + arguments +
                             params_tail_ + "}}\n";
    size_t next = 0;
    auto send = [&] {
      const long id = next_id_ + static_cast<long>(next);
      // The time is taken before the write, so a pipe that is full counts towards the latency of
      // the call.
      sent[next++] = Clock::now();
      writeAll(child_.in,
               R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + head);
    };
    // Read after the handshake and after earlier batches, so start-up and warm-up are not charged
    // to these calls.
    const double cpu0 = cpuMicros(child_.pid);
    const auto t0 = Clock::now();
    while (next < std::min(depth, calls)) send();
    // A closed loop: the first `depth` requests go out at once, then one more for each answer.
    // With 2000 calls at depth 16, the last 16 answers start nothing and the number in flight runs
    // down.
    for (size_t done = 0; done < calls; ++done) {
      std::string_view line = lines_.next();
      // Taken before the line is examined, so the driver's checks do not add to this call's
      // latency.
      const auto now = Clock::now();
      const long id = answerId(line);
      // An id below next_id_ turns into a huge number in the unsigned cast, so the one comparison
      // below rejects both sides of the range. With next_id_ at 2001, id 2003 gives 2, while a
      // stale 1500 falls far outside.
      const size_t k = static_cast<size_t>(id - next_id_);
      if (k >= calls) die("answer to an unknown id " + std::to_string(id));
      // The flag is looked for in the last 20 characters, where `"isError":true}}` fits with its
      // 16. Searching the whole line would scan 1 MiB per answer and could also hit the word
      // inside a file's content.
      if (line.size() > 20 && line.substr(line.size() - 20).find("isError") !=
                                  std::string_view::npos) {
        die("error answer: " + std::string(line.substr(0, 300)));
      }
      // A JSON-RPC failure carries "error" in place of "result". The search ends at the first
      // match, so it costs little when the result starts near the front of a large line.
      if (line.find(R"("result":)") == std::string_view::npos) {
        die("not a result: " + std::string(line.substr(0, 300)));
      }
      // One full check per batch: decoding each 1 MiB answer would make the driver the limit. At a
      // depth above 1 this is the first to arrive, which need not be the first sent.
      if (done == 0) check(line);
      run.latency_us.push_back(micros(now - sent[k]));
      if (next < calls) send();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Divides by the batch size, so calls has to be at least 1; callers skip the call or round up
    // where scaling could give 0.
    run.server_cpu_us = (cpuMicros(child_.pid) - cpu0) / calls;
    // Moved on after the batch, since send() and the index above both count from the old value. A
    // batch of 2000 that began at 1 leaves 2001.
    next_id_ += static_cast<long>(calls);
    return run;
  }

 private:
  Child child_;
  Lines lines_;
  long next_id_ = 1;
  std::string params_tail_;  // after the arguments in params
};

// The same methods called directly: one channel, one completion queue,
// `depth` calls in flight.
class Direct {
 public:
  explicit Direct(const std::string& addr)
      : channel_(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())),
        admin_(halvoro::v1::AdminService::NewStub(channel_)),
        git_(halvoro::v1::GitService::NewStub(channel_)) {
    // Connecting is done here, for up to ten seconds, so that it does not land in the latency of
    // the first call.
    channel_->WaitForConnected(std::chrono::system_clock::now() +
                               std::chrono::seconds(10));
  }

  Run status(size_t calls, size_t depth) {
    halvoro::v1::Empty req;
    return drive<halvoro::v1::SystemStatus>(
        calls, depth, [&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
          return admin_->PrepareAsyncGetSystemStatus(ctx, req, cq);
        });
  }

  // The same calls on gRPC's callback API: each completion, on gRPC's own
  // threads, starts the next call.
  Run statusCallback(size_t calls, size_t depth) {
    // The callback API gets a pointer to this one request for all calls. It may live on the stack
    // because driveCallback() returns after the last completion.
    halvoro::v1::Empty req;
    return driveCallback<halvoro::v1::SystemStatus>(
        calls, depth,
        [&](grpc::ClientContext* ctx, halvoro::v1::SystemStatus* resp,
            std::function<void(grpc::Status)> done) {
          admin_->async()->GetSystemStatus(ctx, &req, resp, std::move(done));
        });
  }

  Run fileCallback(size_t calls, size_t depth) {
    halvoro::v1::FileRequest req;
    req.set_repo_id("r1");
    req.set_ref("main");
    req.set_path("big.bin");
    return driveCallback<halvoro::v1::FileResponse>(
        calls, depth,
        [&](grpc::ClientContext* ctx, halvoro::v1::FileResponse* resp,
            std::function<void(grpc::Status)> done) {
          git_->async()->GetFileContent(ctx, &req, resp, std::move(done));
        });
  }

  Run file(size_t calls, size_t depth) {
    halvoro::v1::FileRequest req;
    req.set_repo_id("r1");
    req.set_ref("main");
    req.set_path("big.bin");
    return drive<halvoro::v1::FileResponse>(
        calls, depth, [&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
          return git_->PrepareAsyncGetFileContent(ctx, req, cq);
        });
  }

 private:
  // Starts the first `depth` calls from this thread and then sleeps; the completions do the rest.
  // All state is local and captured by reference, so the function must not return while a call is
  // outstanding.
  template <typename Resp, typename Start>
  Run driveCallback(size_t calls, size_t depth, Start start_call) {
    // Each call needs a slot of its own, as a ClientContext serves a single call. The slot has to
    // stay put until the completion, which frees it.
    struct Slot {
      grpc::ClientContext ctx;
      Resp resp;
      Clock::time_point sent;
    };
    std::mutex mu;
    std::condition_variable all_done;
    Run run;
    run.calls = calls;
    run.latency_us.reserve(calls);
    size_t started = 0, done = 0;  // Guarded by mu.
    // A std::function and not a plain lambda, because the body has to name itself to start the
    // next call.
    std::function<void()> start = [&] {
      auto* slot = new Slot;
      slot->sent = Clock::now();
      start_call(&slot->ctx, &slot->resp, [&, slot](grpc::Status status) {
        const double us = micros(Clock::now() - slot->sent);
        delete slot;
        if (!status.ok()) die("direct call: " + status.error_message());
        // The claim on the next call is made under the lock, so two completions cannot both take
        // the last one. The call itself starts after the lock is released, so issuing it does not
        // hold up other completions.
        bool more = false;
        {
          std::lock_guard<std::mutex> lock(mu);
          run.latency_us.push_back(us);
          ++done;
          if (started < calls) {
            ++started;
            more = true;
          }
          if (done == calls) all_done.notify_all();
        }
        if (more) start();
      });
    };
    const auto t0 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      // The whole first batch is counted before any of it starts. Were `started` still 0 when an
      // early completion looked at it, completions would start calls the loop below also starts;
      // done would then run past calls, and the wait tests for equality.
      started = std::min(depth, calls);
    }
    for (size_t i = 0; i < std::min(depth, calls); ++i) start();
    std::unique_lock<std::mutex> lock(mu);
    all_done.wait(lock, [&] { return done == calls; });
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return run;
  }

  // The single-threaded counterpart of driveCallback(): this thread both starts calls and collects
  // them, so the counters need no lock.
  template <typename Resp, typename Prepare>
  Run drive(size_t calls, size_t depth, Prepare prepare) {
    struct Slot {
      grpc::ClientContext ctx;
      Resp resp;
      grpc::Status status;
      std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
      Clock::time_point sent;
    };
    grpc::CompletionQueue cq;
    Run run;
    run.calls = calls;
    run.latency_us.reserve(calls);
    size_t started = 0;
    auto start = [&] {
      auto* slot = new Slot;
      slot->sent = Clock::now();
      slot->reader = prepare(&slot->ctx, &cq);
      slot->reader->StartCall();
      // The slot doubles as the tag, so the queue hands back everything about the call. gRPC
      // writes the response and status into it, so it must not be freed before its tag returns.
      slot->reader->Finish(&slot->resp, &slot->status, slot);
      ++started;
    };
    const auto t0 = Clock::now();
    while (started < std::min(depth, calls)) start();
    for (size_t done = 0; done < calls; ++done) {
      void* tag = nullptr;
      bool ok = false;
      if (!cq.Next(&tag, &ok)) die("completion queue");
      // Takes ownership back from the queue; the slot is freed at the end of this pass, or on the
      // way out.
      std::unique_ptr<Slot> slot(static_cast<Slot*>(tag));
      run.latency_us.push_back(micros(Clock::now() - slot->sent));
      // A failed call shows in its status. The queue still delivers its tag in the normal way.
      if (!slot->status.ok())
        die("direct call: " + slot->status.error_message());
      if (started < calls) start();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // gRPC requires a queue to be shut down and drained before it is destroyed. The loop above has
    // collected the tag of every call, so this ends as soon as Next() reports the shutdown.
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
    return run;
  }

  // Declared before the stubs because both are made from it in the initializer list, and members
  // are initialized in order of declaration.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<halvoro::v1::AdminService::Stub> admin_;
  std::unique_ptr<halvoro::v1::GitService::Stub> git_;
};

// halvoro-devbackend, started on a free port.
struct SampleBackend {
  Child child;
  std::string addr;
  explicit SampleBackend(const std::string& binary)
      : child(Child::start({binary})) {
    // The backend's first output line is its address. Reading one byte at a time takes nothing
    // beyond the line feed, and an early exit shows as an empty line.
    std::string line;
    char c;
    while (::read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) die("halvoro-devbackend did not start");
    addr = line;
  }
  ~SampleBackend() {
    // This child is ended by a signal; wait() then reaps it.
    kill(child.pid, SIGTERM);
    child.wait();
  }
};

const std::string kWorkflowArgs =
    R"({"workflow":"pr_review","resource_id":"PR-1"})";
// The same three values Direct puts in its FileRequest, so both sides ask for the same thing.
const std::string kFileArgs =
    R"({"repo_id":"r1","ref":"main","path":"big.bin"})";

void checkContains(std::string_view line, std::string_view want) {
  if (line.find(want) == std::string_view::npos) {
    die("answer lacks " + std::string(want) + ": " +
        std::string(line.substr(0, 300)));
  }
}

// The whole answer decodes, and its text is the file's JSON form.
std::function<void(std::string_view)> fileCheck(const std::string& base64) {
  // The lambda holds its own copy of the expected text. Two parses are needed because the tool's
  // answer is JSON whose text field is itself a JSON document in a string.
  return [base64](std::string_view line) {
    const json answer = json::parse(line);
    const json text =
        json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    if (text["content"] != base64 || text["size"] != kFileSize)
      die("1 MiB answer differs");
  };
}

// Three bytes make 24 bits, read off as four 6-bit indices: "Man" gives 19, 22, 5, 46 and so
// "TWFu". The uint8_t casts keep bytes from 0x80 up from being sign-extended over their
// neighbours.
std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v =
        uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over. A lone 'M' (77) gives indices 19 and 16 and so "TQ=="; a
  // second byte fills the third character and leaves one '='.
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

struct Target {
  std::string what;
  double value;
  std::string unit;
  double limit;
  bool at_most;  // value <= limit (else value >= limit)
  // The limit itself counts as met in both directions.
  bool met() const { return at_most ? value <= limit : value >= limit; }
};

}  // namespace

int main(int argc, char** argv) {
  // As in the program: abseil's lock graph (on in the system's build) would
  // slow every mutex gRPC takes in the direct clients and the backend here.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  bool quick = false;
  std::string only;                  // empty: everything
  std::vector<std::string> profile;  // tool, calls, depth, perf output
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--profile" && i + 4 < argc) {
      // Takes the four values after the option. For `--profile status 5000 16 out.data` these are
      // argv[2] to argv[5], and i moves to the last of them. The bound in the condition sends a
      // shorter list to the usage message.
      profile.assign(argv + i + 1, argv + i + 5);
      i += 4;
    } else {
      die("usage: e2e_bench [--quick] [--only local|status|repo_file|typed] "
          "[--profile local|status|repo_file CALLS DEPTH PERF_DATA]");
    }
  }
  const std::string malloc_count = HALVORO_MALLOC_COUNT_LIB;
  // A child that dies early would otherwise kill this process by signal at the next write.
  // Ignored, the write fails with an error that writeAll() can report.
  signal(SIGPIPE, SIG_IGN);
  // HALVORO_BENCH_MCP names another build of the program, to compare.
  const char* other = std::getenv("HALVORO_BENCH_MCP");
  const std::string mcp =
      other != nullptr && *other != '\0' ? other : HALVORO_MCP_BINARY;
  const size_t scale = quick ? 10 : 1;

  SampleBackend sample(HALVORO_DEVBACKEND_BINARY);
  // The seed is fixed and the standard defines this generator's sequence, so every run sends the
  // same bytes.
  std::mt19937 rng(7);
  std::string content(kFileSize, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const std::string base64 = encodeBase64(content);
  // Runs on threads of this process, so its work does not show in CPU figures read from the
  // program's pid.
  auto own = halvoro::devbackend::Backend::Start();
  if (!own.ok()) die(std::string(own.status().message()));
  {
    halvoro::v1::FileResponse file;
    file.set_path("big.bin");
    file.set_content(content);
    file.set_size(kFileSize);
    (*own)->SetReply("GitService/GetFileContent",
                     halvoro::devbackend::Answer(file));
  }
  const std::string file_addr = (*own)->address();

  if (!profile.empty()) {
    // One kind of call under `perf record -g`, nothing else measured.
    const std::string& kind = profile[0];
    const size_t calls = std::stoul(profile[1]), depth = std::stoul(profile[2]);
    const bool file = kind == "repo_file";
    Program p(mcp, file ? file_addr : sample.addr, {},
              (profile[3].ends_with(".stat")
                   ? std::vector<std::string>{"/usr/bin/perf", "stat", "-e",
                                              "context-switches,task-clock",
                                              "-o", profile[3], "--"}
                   : std::vector<std::string>{"/usr/bin/perf", "record", "-q",
                                              "-g", "-o", profile[3], "--"}));
    // "local" is the one kind whose name is not a tool's; the others go through as they are. The
    // program's exit, on return, is also what lets perf finish its output.
    const std::string tool = kind == "local" ? "workflow_start" : kind;
    const std::string args = kind == "local" ? kWorkflowArgs
                             : file          ? kFileArgs
                                             : "{}";
    p.call(tool, args, calls, depth, [](std::string_view) {});
    return 0;
  }

  json out;
  std::vector<Target> targets;
  std::printf("halvoro-mcp end to end (%s)\n\n", quick ? "quick" : "full");

  // For backend calls the kind compared is the tool's name, repo_file, and not the longer name in
  // the table.
  auto measured = [&only](std::string_view kind) {
    return only.empty() || only == kind;
  };
  // Cold start: spawn to the initialize answer.
  if (only.empty()) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      Program p(mcp, sample.addr);
      // Recorded before the program is destroyed at the end of the pass, so shutting down is not
      // part of the figure.
      ms.push_back(micros(Clock::now() - t0) / 1000);
    }
    out["cold_start_ms"] = median(ms);
    std::printf(
        "cold start (spawn to initialize answer, median of 20): %.1f ms\n\n",
        median(ms));
  }

  // A local tool.
  if (measured("local")) {
    std::printf("%-34s %8s %9s %9s %11s\n", "local tool (workflow_start)",
                "calls/s", "p50 us", "p99 us", "server us");
    for (size_t depth : {1, 16}) {
      Program p(mcp, sample.addr);
      // The warm-up batch's result is dropped. It runs in the same process as the measured one,
      // which is why the program is built once per depth and not per batch.
      p.call("workflow_start", kWorkflowArgs, 2000 / scale, depth,
             [](std::string_view) {});
      const Run r =
          p.call("workflow_start", kWorkflowArgs, 20000 / scale, depth,
                 [](std::string_view l) { checkContains(l, "pr_review"); });
      std::printf("%-34s %8.0f %9.1f %9.1f %11.2f\n",
                  ("  " + std::to_string(depth) + " in flight").c_str(),
                  r.perSecond(), r.p50(), r.p99(), r.server_cpu_us);
      const std::string key = "local_k" + std::to_string(depth);
      out[key] = {{"calls_per_s", r.perSecond()},
                  {"p50_us", r.p50()},
                  {"p99_us", r.p99()},
                  {"server_cpu_us", r.server_cpu_us}};
      targets.push_back(
          {"local tool server CPU at " + std::to_string(depth) + " in flight",
           r.server_cpu_us, "us/call", depth == 1 ? 12.0 : 4.0, true});
    }
  }

  // Backend calls, through the program and direct, in alternating rounds.
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string addr;
    // Calls per round, not in total.
    size_t calls;
    std::function<void(std::string_view)> check;
    std::function<Run(Direct&, size_t, size_t)> direct;
    std::function<Run(Direct&, size_t, size_t)> callback;
  };
  const std::vector<Case> cases = {
      {"status", "status", "{}", sample.addr, 2000 / scale,
       [](std::string_view l) { checkContains(l, "version"); },
       [](Direct& d, size_t n, size_t k) { return d.status(n, k); },
       [](Direct& d, size_t n, size_t k) { return d.statusCallback(n, k); }},
      {"repo_file_1MiB", "repo_file", kFileArgs, file_addr, 150 / scale,
       fileCheck(base64),
       [](Direct& d, size_t n, size_t k) { return d.file(n, k); },
       [](Direct& d, size_t n, size_t k) { return d.fileCallback(n, k); }},
  };
  for (const Case& c : cases) {
    if (!measured(c.tool)) continue;
    std::printf("\n%-20s %5s %9s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n",
                c.name.c_str(), "depth", "prog/s", "direct/s", "cb/s",
                "prog p50", "dir p50", "prog p99", "dir p99", "p50 x", "thr x",
                "cb x");
    Direct direct(c.addr);
    for (size_t depth : {1, 5, 16}) {
      Program p(mcp, c.addr);
      // The floor of 5 matters in a quick run, where repo_file has 15 calls and a tenth would be
      // 1.
      p.call(c.tool, c.args, std::max<size_t>(c.calls / 10, 5), depth,
             c.check);  // warm-up
      direct.status(10, 1);
      c.direct(direct, std::max<size_t>(c.calls / 10, 5), depth);
      c.callback(direct, std::max<size_t>(c.calls / 10, 5), depth);
      std::vector<Run> prog_runs, direct_runs, callback_runs;
      for (int round = 0; round < kRounds; ++round) {
        direct_runs.push_back(c.direct(direct, c.calls, depth));
        callback_runs.push_back(c.callback(direct, c.calls, depth));
        prog_runs.push_back(p.call(c.tool, c.args, c.calls, depth, c.check));
      }
      // Takes the median of one figure over the rounds, each figure on its own. The p99 shown is
      // thus the middle of seven p99 values, not the p99 of all calls pooled, and one disturbed
      // round does not move it far.
      auto mid = [](std::vector<Run> runs, auto key) {
        std::vector<double> v;
        for (const Run& r : runs) v.push_back(key(r));
        return median(v);
      };
      const double pp50 = mid(prog_runs, [](const Run& r) { return r.p50(); });
      const double dp50 =
          mid(direct_runs, [](const Run& r) { return r.p50(); });
      const double pp99 = mid(prog_runs, [](const Run& r) { return r.p99(); });
      const double dp99 =
          mid(direct_runs, [](const Run& r) { return r.p99(); });
      const double pthr =
          mid(prog_runs, [](const Run& r) { return r.perSecond(); });
      const double dthr =
          mid(direct_runs, [](const Run& r) { return r.perSecond(); });
      const double cthr =
          mid(callback_runs, [](const Run& r) { return r.perSecond(); });
      const double pcpu =
          mid(prog_runs, [](const Run& r) { return r.server_cpu_us; });
      // The ratios put the program over the client: "p50 x" above 1 means slower, "thr x" and "cb
      // x" below 1 mean fewer calls. A p50 of 150 us against 120 us gives 1.25, which still meets
      // the status target.
      std::printf(
          "%-20s %5zu %9.0f %9.0f %9.0f %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f "
          "%7.2f\n",
          "", depth, pthr, dthr, cthr, pp50, dp50, pp99, dp99, pp50 / dp50,
          pthr / dthr, pthr / cthr);
      out[c.name + "_k" + std::to_string(depth)] = {
          {"program",
           {{"calls_per_s", pthr},
            {"p50_us", pp50},
            {"p99_us", pp99},
            {"server_cpu_us", pcpu}}},
          {"direct",
           {{"calls_per_s", dthr}, {"p50_us", dp50}, {"p99_us", dp99}}},
          {"direct_callback", {{"calls_per_s", cthr}}},
          {"callback_throughput_ratio", pthr / cthr},
          {"p50_ratio", pp50 / dp50},
          {"throughput_ratio", pthr / dthr}};
      if (c.name == "status" && depth == 1) {
        targets.push_back({"status p50 vs direct at 1 in flight", pp50 / dp50,
                           "x", 1.25, true});
      }
      if (c.name == "status" && depth == 5) {
        targets.push_back({"status throughput vs direct at 5 in flight",
                           pthr / dthr, "x", 0.8, false});
        targets.push_back(
            {"status throughput vs callback-API client at 5 in flight",
             pthr / cthr, "x", 0.9, false});
      }
      if (c.name != "status" && depth == 1) {
        targets.push_back({"1 MiB answer p50 vs direct at 1 in flight",
                           pp50 / dp50, "x", 2.5, true});
      }
    }
  }

  // Typed results: the server's CPU per call of a JSON-answer tool (status)
  // and of a 1 MiB answer, for a 2026-07-28 client with structuredContent,
  // beside the same client without it (-structured-output off: the answer
  // as it was) and a 2025-era client. One program of each, called in turn,
  // one call in flight.
  if (measured("typed")) {
    std::printf("\n%-30s %10s %10s %10s %8s %8s\n", "server CPU per call (us)",
                "2025 era", "2026 off", "2026 typed", "vs off", "vs 2025");
    for (const auto& [name, tool, args, addr, calls] :
         std::vector<std::tuple<std::string, std::string, std::string,
                                std::string, size_t>>{
             {"status", "status", "{}", sample.addr, 4000 / scale},
             {"repo_file_1MiB", "repo_file", kFileArgs, file_addr,
              300 / scale}}) {
      Program legacy(mcp, addr);
      Program off(mcp, addr, {"HALVORO_STRUCTURED_OUTPUT=off"});
      Program typed(mcp, addr);
      // The handshake has already gone out in the constructor; the switch has to come before the
      // warm-up so that no batch mixes the eras.
      off.useModernEra();
      typed.useModernEra();
      Program* programs[] = {&legacy, &off, &typed};
      std::vector<double> cpu[3];
      auto none = [](std::string_view) {};
      for (Program* p : programs) p->call(tool, args, calls / 10, 1, none);
      // Makes sure the typed program really sends the field; without it the comparison would set
      // two equal answers side by side.
      typed.call(tool, args, 1, 1, [](std::string_view l) {
        checkContains(l, "\"structuredContent\":{");
      });
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 3; ++i)
          cpu[i].push_back(
              programs[i]->call(tool, args, calls, 1, none).server_cpu_us);
      }
      // t / o isolates the cost of structuredContent, as both clients speak the same era; t / l
      // adds the difference between the eras.
      const double l = median(cpu[0]), o = median(cpu[1]), t = median(cpu[2]);
      std::printf("%-30s %10.1f %10.1f %10.1f %8.2f %8.2f\n", name.c_str(), l,
                  o, t, t / o, t / l);
      out["typed_" + name] = {{"legacy_cpu_us", l},
                              {"modern_off_cpu_us", o},
                              {"modern_typed_cpu_us", t}};
      if (name == "status") {
        targets.push_back({"status CPU with structuredContent vs without",
                           t / o, "x", 1.3, true});
      }
    }
  }

  // Resident memory.
  if (only.empty()) {
    std::printf("\nresident memory (MiB)                 peak  current\n");
    Program p(mcp, sample.addr);
    p.call("status", "{}", 10000 / scale, 16, [](std::string_view) {});
    const auto [hwm10, rss10] = residentMiB(p.pid());
    // The same process goes on, and the peak cannot fall, so the second reading less the first
    // shows memory that still grows once the program is warm.
    p.call("status", "{}", 10000 / scale, 16, [](std::string_view) {});
    const auto [hwm20, rss20] = residentMiB(p.pid());
    std::printf("  after 10k status calls           %7.1f %8.1f\n", hwm10,
                rss10);
    std::printf("  after 20k status calls           %7.1f %8.1f\n", hwm20,
                rss20);
    out["memory_10k_small"] = {{"peak_mib", hwm10}, {"rss_mib", rss10}};
    out["memory_20k_small"] = {{"peak_mib", hwm20}, {"rss_mib", rss20}};
    targets.push_back(
        {"peak resident after 20k small calls", hwm20, "MiB", 16, true});
    targets.push_back({"peak growth from 10k to 20k small calls", hwm20 - hwm10,
                       "MiB", 0.5, true});
  }
  if (only.empty()) {
    // A new process, because the peak of the one above would carry over.
    Program p(mcp, file_addr);
    p.call("repo_file", kFileArgs, 1000 / scale, 16, fileCheck(base64));
    const auto [hwm, rss] = residentMiB(p.pid());
    std::printf("  after 1,000 1 MiB answers        %7.1f %8.1f\n", hwm, rss);
    out["memory_1000_large"] = {{"peak_mib", hwm}, {"rss_mib", rss}};
    targets.push_back(
        {"peak resident after 1,000 1 MiB answers", hwm, "MiB", 40, true});
  }

  // Allocations per call: the count of a run with calls less that of a run
  // without, per call.
  if (only.empty()) {
    auto count = [&](const std::string& addr, const std::string& tool,
                     const std::string& args, size_t calls) {
      const std::string file =
          "/tmp/e2e_bench_malloc." + std::to_string(getpid());
      {
        // The inner scope ends the program before the file is read. The name holds our pid, so two
        // benchmarks running at once do not share a file.
        Program p(mcp, addr,
                  {"LD_PRELOAD=" + malloc_count, "MALLOC_COUNT_OUT=" + file});
        // Zero calls gives the baseline and must skip call(), which divides by the count.
        if (calls > 0) p.call(tool, args, calls, 1, [](std::string_view) {});
      }
      std::ifstream in(file);
      double n = 0;
      in >> n;
      std::remove(file.c_str());
      return n;
    };
    std::printf("\nallocations per call (1 in flight)\n");
    json allocs;
    for (const auto& [name, tool, args, addr, calls] :
         std::vector<std::tuple<std::string, std::string, std::string,
                                std::string, size_t>>{
             {"local", "workflow_start", kWorkflowArgs, sample.addr, 2000},
             {"status", "status", "{}", sample.addr, 2000},
             {"repo_file_1MiB", "repo_file", kFileArgs, file_addr, 200}}) {
      // The baseline covers start-up, handshake and exit. With 5,000 there and 105,000 after 2000
      // calls, the result is 50 per call.
      const double base = count(addr, tool, args, 0);
      const double with = count(addr, tool, args, calls / scale);
      const double per = (with - base) / (calls / scale);
      std::printf("  %-20s %8.1f\n", name.c_str(), per);
      allocs[name] = per;
    }
    out["mallocs_per_call"] = allocs;
  }

  std::printf("\ntargets\n");
  json t = json::array();
  // Sections left out by --only have added no targets, so the list covers just what ran.
  for (const Target& target : targets) {
    std::printf("  %-46s %8.2f %-7s %s %-5g %s\n", target.what.c_str(),
                target.value, target.unit.c_str(),
                target.at_most ? "<=" : ">=", target.limit,
                target.met() ? "met" : "NOT MET");
    t.push_back({{"what", target.what},
                 {"value", target.value},
                 {"limit", target.limit},
                 {"met", target.met()}});
  }
  out["targets"] = t;
  std::printf("\ne2e_bench: %s\n", out.dump().c_str());
  // A missed target does not change the exit status; a script has to read "met" in the JSON line.
  return 0;
}
