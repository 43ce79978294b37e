#include "cmd/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/jsonrpc.h"
#include "cmd/mcp/mcp_log.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

constexpr size_t kQueueCapacity = 100;
constexpr int kWorkers = 5;

// Signals reach the reader through a self-pipe, so a reader blocked on
// input wakes at once. Only the write end is touched in the handler.
std::atomic<int> g_signal_fd{-1};
volatile sig_atomic_t g_signalled = 0;

void onSignal(int) {
  g_signalled = 1;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

// Installs the SIGINT/SIGTERM handlers for the duration of serving and
// ignores SIGPIPE, so a vanished host shows up as a failed write.
class SignalScope {
 public:
  explicit SignalScope(int wake_fd) {
    g_signalled = 0;
    g_signal_fd.store(wake_fd);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_pipe_);
  }
  ~SignalScope() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    g_signal_fd.store(-1);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
};

// A pipe whose read end wakes the reader: written by the signal handler and
// by a worker whose write failed.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (::pipe(fds) == 0) {
      for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
      }
    }
  }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void wake() const {
    const char b = 'w';
    [[maybe_unused]] ssize_t n = ::write(fds[1], &b, 1);
  }
};

// Why the reader stopped reading.
enum class Stop { kEndOfInput, kWakeup, kReadError };

// Reads lines from a descriptor, waking early when `wake_fd` becomes
// readable. There is no length limit on a line.
class LineReader {
 public:
  LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // Gives the next line without its line feed, or nullopt and sets *stop.
  // A final line without a line feed is still a line.
  std::optional<std::string> next(Stop* stop, std::string* error) {
    for (;;) {
      if (size_t nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > (1 << 20) && pos_ * 2 > buf_.size()) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return line;
      }
      if (eof_) {
        if (pos_ < buf_.size()) {
          std::string line = buf_.substr(pos_);
          pos_ = buf_.size();
          return line;
        }
        *stop = Stop::kEndOfInput;
        return std::nullopt;
      }
      if (!fill(stop, error)) return std::nullopt;
    }
  }

 private:
  bool fill(Stop* stop, std::string* error) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *stop = Stop::kReadError;
        *error = absl::StrCat("read /dev/stdin: ", std::strerror(errno));
        return false;
      }
      if (fds[1].revents != 0) {
        *stop = Stop::kWakeup;
        return false;
      }
      if (fds[0].revents != 0) break;
    }
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n;
    do {
      n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *stop = Stop::kReadError;
      *error = absl::StrCat("read /dev/stdin: ", std::strerror(errno));
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  int fd_;
  int wake_fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The bounded hand-over from the reader to the workers.
class CallQueue {
 public:
  // False when the queue is full (the caller then runs the call itself).
  bool tryPush(Envelope* call) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= kQueueCapacity) return false;
    items_.push_back(std::move(*call));
    cv_.notify_one();
    return true;
  }
  // Blocks for the next call; nullopt once closed and drained (or dropped).
  std::optional<Envelope> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Envelope call = std::move(items_.front());
    items_.pop_front();
    return call;
  }
  // Ends the queue; with `drop`, calls still waiting are discarded.
  void close(bool drop) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (drop) items_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> items_;  // Guarded by mu_.
  bool closed_ = false;            // Guarded by mu_.
};

}  // namespace

// One serving run: the reader, the workers and the output.
class Session {
 public:
  Session(const Server& server, int out_fd, const WakePipe& wake)
      : server_(server), out_fd_(out_fd), wake_(wake) {}

  absl::Status run(int in_fd);

 private:
  // Handles one line on the reader thread; false when serving must end.
  bool handleLine(const std::string& line, CallQueue* queue);
  // The answer line (without its line feed) to one decoded request.
  std::string answer(const Envelope& env);
  // Records the first output failure, which ends serving.
  void recordFailure(const std::string& error);
  std::string answerToolCall(const Envelope& env);
  std::string answerInitialize(const Envelope& env);
  std::string answerToolsList(const Envelope& env);
  void workerLoop(CallQueue* queue);

  // Writes one line under the output lock. On failure gives the error text.
  bool writeLine(std::string line, std::string* error);

  const Server& server_;
  const int out_fd_;
  const WakePipe& wake_;
  std::mutex out_mu_;  // Serialises writes to out_fd_.
  std::mutex err_mu_;
  std::string failure_;  // Guarded by err_mu_.
};

bool Session::writeLine(std::string line, std::string* error) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(out_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = absl::StrCat("write /dev/stdout: ", n < 0 ? std::strerror(errno) : "short write");
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string Session::answerInitialize(const Envelope& env) {
  std::string version = "2025-03-26";
  if (env.params.is_object()) {
    auto it = env.params.find("protocolVersion");
    if (it != env.params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      version = it->get<std::string>();
    }
  }
  if (!isSupportedProtocolVersion(version)) version = kLatestProtocolVersion;
  std::string result = "{\"protocolVersion\":";
  jsonw::AppendString(version, &result);
  result.append(",\"capabilities\":{\"tools\":{\"listChanged\":true}},\"serverInfo\":{\"name\":");
  jsonw::AppendString(server_.name_, &result);
  result.append(",\"version\":");
  jsonw::AppendString(server_.version_, &result);
  result.append("}}");
  return resultLine(env.id, result);
}

std::string Session::answerToolsList(const Envelope& env) {
  std::string after;  // tools at or before this name are dropped
  if (env.params.is_object()) {
    auto it = env.params.find("cursor");
    if (it != env.params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      absl::StatusOr<std::string> decoded = decodeBase64(it->get_ref<const std::string&>());
      if (!decoded.ok()) {
        return errorLine(env.id, kInvalidParams, std::string(decoded.status().message()));
      }
      after = *std::move(decoded);
    }
  }
  std::string result = "{\"tools\":[";
  bool first = true;
  for (auto it = server_.tools_.upper_bound(after); it != server_.tools_.end(); ++it) {
    if (!first) result.push_back(',');
    first = false;
    appendToolDefinition(it->second.def, &result);
  }
  result.append("]}");
  return resultLine(env.id, result);
}

std::string Session::answerToolCall(const Envelope& env) {
  std::string name;
  const json* arguments = nullptr;
  if (env.params.is_object()) {
    if (auto it = env.params.find("name"); it != env.params.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (auto it = env.params.find("arguments"); it != env.params.end()) arguments = &*it;
  }
  auto tool = server_.tools_.find(name);
  if (tool == server_.tools_.end()) {
    return errorLine(env.id, kInvalidParams,
                     absl::StrCat("tool '", name, "' not found: tool not found"));
  }
  static const json kNull;
  ToolResult result;
  try {
    result = tool->second.handler(arguments != nullptr ? *arguments : kNull);
  } catch (const std::exception& e) {
    // No handler throws on purpose; a library exception is a bug, answered
    // as an internal error rather than taking the server down.
    return errorLine(env.id, kInternalError, e.what());
  }
  // Answers reach 4 MiB: build the line in one buffer, with room for the
  // escapes and the line feed, so it is never copied or regrown.
  std::string line;
  line.reserve(result.text.size() + result.text.size() / 8 + 128);
  appendResultPrefix(env.id, &line);
  line.append("{\"content\":[{\"type\":\"text\",\"text\":");
  jsonw::AppendString(result.text, &line);
  line.append("}]");
  if (result.is_error) line.append(",\"isError\":true");
  line.append("}}");
  return line;
}

std::string Session::answer(const Envelope& env) {
  if (std::optional<std::string> fault = checkParams(env); fault.has_value()) return *fault;
  if (env.method == "initialize") return answerInitialize(env);
  if (env.method == "ping") return resultLine(env.id, "{}");
  if (env.method == "tools/list") return answerToolsList(env);
  if (env.method == "tools/call") return answerToolCall(env);
  return unsupportedMethodLine(env);
}

void Session::recordFailure(const std::string& error) {
  std::lock_guard<std::mutex> lock(err_mu_);
  if (failure_.empty()) failure_ = "failed to write response: " + error;
}

bool Session::handleLine(const std::string& line, CallQueue* queue) {
  Envelope env;
  std::string reply;
  if (std::optional<std::string> fault = decodeEnvelope(line, &env); fault.has_value()) {
    reply = *std::move(fault);
  } else if (env.is_notification || env.is_response) {
    return true;
  } else if (env.method == "tools/call") {
    if (queue->tryPush(&env)) return true;
    logLine("Tool call queue full, processing synchronously");
    reply = answer(env);
  } else {
    reply = answer(env);
  }
  std::string error;
  if (!writeLine(std::move(reply), &error)) {
    logLine("Error handling message: failed to write response: " + error);
    recordFailure(error);
    return false;
  }
  return true;
}

void Session::workerLoop(CallQueue* queue) {
  while (std::optional<Envelope> call = queue->pop()) {
    std::string reply;
    try {
      reply = answer(*call);
    } catch (const std::exception& e) {
      // Last resort: a bug must not take the server down.
      reply = errorLine(call->id, kInternalError, e.what());
    }
    std::string error;
    if (!writeLine(std::move(reply), &error)) {
      logLine("Error writing tool response: " + error);
      recordFailure(error);
      wake_.wake();  // the host is gone: stop reading, do not wait for input
    }
  }
}

absl::Status Session::run(int in_fd) {
  CallQueue queue;
  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this, &queue] { workerLoop(&queue); });

  LineReader reader(in_fd, wake_.fds[0]);
  Stop stop = Stop::kEndOfInput;
  std::string read_error;
  bool ok = true;
  while (ok) {
    std::optional<std::string> line = reader.next(&stop, &read_error);
    if (!line.has_value()) break;
    ok = handleLine(*line, &queue);
  }

  // A wake-up is either a signal or a worker's failed write.
  const bool signalled = stop == Stop::kWakeup && g_signalled != 0;
  queue.close(/*drop=*/signalled);
  for (std::thread& t : workers) t.join();

  if (signalled) return absl::CancelledError("context canceled");
  if (stop == Stop::kReadError) {
    logLine("Error reading input: " + read_error);
    return absl::UnknownError(read_error);
  }
  std::lock_guard<std::mutex> lock(err_mu_);
  if (!failure_.empty()) return absl::UnknownError(failure_);
  return absl::OkStatus();
}

void Server::AddTool(ToolDef def, ToolHandler handler) {
  std::string name = def.name;
  tools_.insert_or_assign(std::move(name), Tool{std::move(def), std::move(handler)});
}

absl::Status Server::Serve(int in_fd, int out_fd) {
  WakePipe wake;  // signals and failed worker writes
  if (wake.fds[0] < 0) return absl::InternalError(absl::StrCat("pipe: ", std::strerror(errno)));
  SignalScope scope(wake.fds[1]);
  Session session(*this, out_fd, wake);
  return session.run(in_fd);
}

}  // namespace halvoro::mcp
