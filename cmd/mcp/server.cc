#include "cmd/mcp/server.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/calls.h"
#include "cmd/mcp/jsonrpc.h"
#include "cmd/mcp/line_reader.h"
#include "cmd/mcp/mcp_log.h"
#include "cmd/mcp/wake.h"
#include "cmd/mcp/writer.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Answers gathered on the reader are written once this much is waiting, or
// whenever the reader is about to wait.
constexpr size_t kBatchBytes = 64 * 1024;

// How long calls in progress may still finish after a signal or a failed
// write, before their backend calls are cancelled.
constexpr milliseconds kGrace{2000};

// What serving shares with the calls still under way, which may end after
// serving has: it lives as long as the last of them.
struct Core {
  explicit Core(int out_fd) : writer(out_fd, &wake), line(&writer, &wake) {}
  WakePipe wake;
  Writer writer;
  CallLine line;
};

}  // namespace

// One serving run. The reader thread reads lines, answers everything but
// backend tool calls itself, and admits those to the call line; their
// answers are written by whichever thread ends them.
class Session {
 public:
  Session(const Server& server, std::shared_ptr<Core> core)
      : server_(server),
        core_(std::move(core)),
        line_(std::shared_ptr<CallLine>(core_, &core_->line)) {}

  absl::Status run(int in_fd);

 private:
  // Why reading stopped.
  enum class End { kInput, kReadError, kSignal, kWriteFailed };

  // Handles one input line; sets stop_ when serving must end.
  void handleLine(std::string_view text);
  void handleToolCall(Envelope* env);
  // Runs a backend call on the reader beyond the limit of five, and waits
  // for it (the line is full).
  void runOnReader(const std::shared_ptr<PendingCall>& call);
  std::string answerInitialize(const Envelope& env);
  std::string answerToolsList(const Envelope& env);
  std::string answer(const Envelope& env);

  // Queues one answer line (without its line feed) for the next flush.
  void reply(std::string_view line);
  // Writes the gathered answers; sets stop_ when the write fails.
  void flush();
  // Waits up to `timeout` (forever when negative) for a wake-up, and
  // records a signal or a failed write in stop_.
  void waitWake(milliseconds timeout);
  // Waits until no call is under way: false when the deadline passes, a
  // write fails or, with `until_signal`, a signal arrives first.
  bool waitIdle(std::optional<steady_clock::time_point> deadline,
                bool until_signal);
  // Notes the end, keeping the first.
  void stop(End end) {
    if (!stop_) stop_ = end;
  }

  const Server& server_;
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<CallLine> line_;
  std::string batch_;
  std::optional<End> stop_;
};

void Session::reply(std::string_view line) {
  batch_.append(line);
  batch_.push_back('\n');
  if (batch_.size() >= kBatchBytes) flush();
}

void Session::flush() {
  if (batch_.empty()) return;
  std::string error;
  if (!core_->writer.write(batch_, &error)) {
    if (!error.empty())
      logLine("Error handling message: failed to write response: " + error);
    stop(End::kWriteFailed);
  }
  batch_.clear();
  // A line of several MiB is not kept for the small ones after it.
  if (batch_.capacity() > 4 * kBatchBytes) std::string().swap(batch_);
}

void Session::waitWake(milliseconds timeout) {
  pollfd fd = {core_->wake.readFd(), POLLIN, 0};
  const int n = ::poll(
      &fd, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n > 0) core_->wake.drain();
  if (SignalScope::signalled()) stop(End::kSignal);
  if (core_->writer.failed()) stop(End::kWriteFailed);
}

bool Session::waitIdle(std::optional<steady_clock::time_point> deadline,
                       bool until_signal) {
  while (!line_->idle(/*wake_when_idle=*/true)) {
    milliseconds left{-1};
    if (deadline) {
      left = std::chrono::duration_cast<milliseconds>(*deadline -
                                                      steady_clock::now());
      if (left.count() <= 0) return false;
    }
    waitWake(left);
    if (core_->writer.failed()) return false;
    if (until_signal && SignalScope::signalled()) return false;
  }
  return true;
}

std::string Session::answerInitialize(const Envelope& env) {
  std::string version = "2025-03-26";
  if (env.params.is_object()) {
    auto it = env.params.find("protocolVersion");
    if (it != env.params.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      version = it->get<std::string>();
    }
  }
  if (!isSupportedProtocolVersion(version)) version = kLatestProtocolVersion;
  std::string result = "{\"protocolVersion\":";
  jsonw::AppendString(version, &result);
  result.append(
      ",\"capabilities\":{\"tools\":{\"listChanged\":true}},\"serverInfo\":{"
      "\"name\":");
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
    if (it != env.params.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      absl::StatusOr<std::string> decoded =
          decodeBase64(it->get_ref<const std::string&>());
      if (!decoded.ok()) {
        return errorLine(env.id, kInvalidParams,
                         std::string(decoded.status().message()));
      }
      after = *std::move(decoded);
    }
  }
  std::string result = "{\"tools\":[";
  bool first = true;
  for (auto it = server_.tools_.upper_bound(after); it != server_.tools_.end();
       ++it) {
    if (!first) result.push_back(',');
    first = false;
    appendToolDefinition(it->second.def, &result);
  }
  result.append("]}");
  return resultLine(env.id, result);
}

std::string Session::answer(const Envelope& env) {
  if (env.method == "initialize") return answerInitialize(env);
  if (env.method == "ping") return resultLine(env.id, "{}");
  if (env.method == "tools/list") return answerToolsList(env);
  return unsupportedMethodLine(env);
}

void Session::handleToolCall(Envelope* env) {
  std::string_view
      wanted;  // the tool's name; a missing or mistyped name finds none
  if (env->params.is_object()) {
    if (auto it = env->params.find("name");
        it != env->params.end() && it->is_string()) {
      wanted = it->get_ref<const std::string&>();
    }
  }
  auto tool = server_.tools_.find(wanted);
  if (tool == server_.tools_.end()) {
    reply(errorLine(
        env->id, kInvalidParams,
        "tool '" + std::string(wanted) + "' not found: tool not found"));
    return;
  }

  if (const auto* local = std::get_if<LocalHandler>(&tool->second.handler)) {
    static const json kNull;
    const json* arguments = &kNull;
    if (auto it = env->params.find("arguments"); it != env->params.end())
      arguments = &*it;
    std::string line;
    lastResort(
        [&] {
          ToolResult result = (*local)(*arguments);
          appendToolAnswer(env->id, result, &line);
        },
        [&](const char* what) {
          line = errorLine(env->id, kInternalError, what);
        });
    reply(line);
    return;
  }

  auto call = std::make_shared<PendingCall>(
      line_, std::move(env->id), std::move(env->params),
      &std::get<AsyncHandler>(tool->second.handler));
  if (line_->admit(call) != CallLine::Admit::kFull) return;
  logLine("Tool call queue full, processing synchronously");
  runOnReader(call);
}

void Session::runOnReader(const std::shared_ptr<PendingCall>& call) {
  flush();
  line_->startNow(call);
  while (!stop_ && !call->settled()) waitWake(milliseconds(-1));
}

void Session::handleLine(std::string_view text) {
  Envelope env;
  if (std::optional<std::string> fault = decodeEnvelope(text, &env)) {
    reply(*fault);
    return;
  }
  if (env.is_response) return;
  if (env.is_notification) {
    // The host gave up on a call: no answer is written for it.
    if (std::optional<std::string> id = cancelledRequestId(env))
      line_->cancel(*id);
    return;
  }
  if (std::optional<std::string> fault = checkParams(env)) {
    reply(*fault);
    return;
  }
  if (env.method == "tools/call") {
    handleToolCall(&env);
    return;
  }
  reply(answer(env));
}

absl::Status Session::run(int in_fd) {
  LineReader reader(in_fd, core_->wake.readFd());
  std::string read_error;
  while (!stop_) {
    while (!stop_) {
      std::optional<std::string_view> text = reader.next();
      if (!text) break;
      handleLine(*text);
    }
    flush();
    if (stop_) break;
    switch (reader.fill(&read_error)) {
      case LineReader::Fill::kData:
        break;
      case LineReader::Fill::kEnd:
        // What is left in the buffer (a last line without its line feed)
        // is handled before serving ends.
        while (!stop_) {
          std::optional<std::string_view> text = reader.next();
          if (!text) break;
          handleLine(*text);
        }
        flush();
        stop(End::kInput);
        break;
      case LineReader::Fill::kWake:
        waitWake(milliseconds(0));
        break;
      case LineReader::Fill::kError:
        logLine("Error reading input: " + read_error);
        stop(End::kReadError);
        break;
    }
  }

  // Input that ended (or can no longer be read) still gets every call it
  // admitted answered, unless a signal or a failed write cuts that short.
  if ((*stop_ == End::kInput || *stop_ == End::kReadError) &&
      waitIdle(std::nullopt, /*until_signal=*/true)) {
    if (*stop_ == End::kReadError) return absl::UnknownError(read_error);
    return absl::OkStatus();
  }

  // A signal, or the host has gone: calls that have not started never will;
  // those in progress get a grace period, then their backend calls are
  // cancelled and nothing more is written.
  line_->dropWaiting();
  if (!core_->writer.failed()) {
    waitIdle(steady_clock::now() + kGrace, /*until_signal=*/false);
  }
  line_->close();
  line_->cancelInProgress();
  if (std::string failure = core_->writer.failure(); !failure.empty()) {
    return absl::UnknownError("failed to write response: " + failure);
  }
  return absl::CancelledError("context canceled");
}

void Server::AddTool(ToolDef def, ToolHandler handler) {
  std::string name = def.name;
  tools_.insert_or_assign(std::move(name),
                          Tool{std::move(def), std::move(handler)});
}

absl::Status Server::Serve(int in_fd, int out_fd) {
  auto core = std::make_shared<Core>(out_fd);
  if (!core->wake.ok())
    return absl::InternalError(absl::StrCat("pipe: ", std::strerror(errno)));
  SignalScope scope(core->wake);
  Session session(*this, core);
  return session.run(in_fd);
}

}  // namespace halvoro::mcp
