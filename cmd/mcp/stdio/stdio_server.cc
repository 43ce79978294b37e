#include "cmd/mcp/stdio/stdio_server.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/dispatcher.h"
#include "cmd/mcp/protocol/log.h"
#include "cmd/mcp/stdio/line_reader.h"
#include "cmd/mcp/stdio/wake.h"
#include "cmd/mcp/stdio/writer.h"

namespace halvoro::mcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Answers gathered on the reader are written once this much is waiting, or
// whenever the reader is about to wait.
constexpr size_t kBatchBytes = 64 * 1024;

// The host as the dispatcher and the calls see it. Answers made on the
// reader are gathered and written in batches; answers of calls that end
// later are written at once, from the thread that ends them. Lives as long
// as the last call that may answer through it.
class StdioOutbox final : public Outbox {
 public:
  StdioOutbox(int out_fd, milliseconds grace) : writer(out_fd, &wake, grace) {}

  // Reader thread only.
  void reply(Answer answer) override {
    batch_.append(answer.line);
    batch_.push_back('\n');
    if (batch_.size() >= kBatchBytes) flush();
  }

  void replyLater(AnswerParts parts) override {
    std::string error;
    if (!writer.write(parts.head, parts.body, parts.tail, &error) &&
        !error.empty()) {
      logLine("Error writing tool response: " + error);
    }
  }

  bool gone() const override { return writer.failed(); }

  // Writes the gathered answers (reader thread); false when that fails.
  bool flush() override {
    if (batch_.empty()) return !writer.failed();
    std::string error;
    const bool ok = writer.write(batch_, &error);
    if (!ok && !error.empty())
      logLine("Error handling message: failed to write response: " + error);
    batch_.clear();
    // A line of several MiB is not kept for the small ones after it.
    if (batch_.capacity() > 4 * kBatchBytes) std::string().swap(batch_);
    return ok;
  }

  WakePipe wake;
  Writer writer;

 private:
  std::string batch_;  // reader thread only
};

// One serving run on the reader thread: reads lines, hands each to the
// dispatcher, and waits for what must be waited for at the end.
class StdioSession {
 public:
  StdioSession(const Server& server, CallService& calls,
               std::shared_ptr<StdioOutbox> out, milliseconds grace)
      : out_(std::move(out)),
        calls_(calls),
        dispatcher_(server, calls),
        grace_(grace) {
    calls_.setWake([wake = std::shared_ptr<const WakePipe>(out_, &out_->wake)] {
      wake->wake();
    });
  }

  absl::Status run(int in_fd);

 private:
  // Why reading stopped.
  enum class End { kInput, kReadError, kSignal, kWriteFailed };

  void handle(const LineReader::Line& line);
  void flush() {
    if (!out_->flush()) stop(End::kWriteFailed);
  }
  // Waits up to `timeout` (forever when negative) for a wake-up, and
  // records a signal or a failed write in stop_.
  void waitWake(milliseconds timeout);
  // Waits until no call is under way: false when `deadline` passes, a
  // write fails or, with `until_signal`, a signal arrives first.
  bool waitIdle(std::optional<steady_clock::time_point> deadline,
                bool until_signal);
  // Notes the end, keeping the first.
  void stop(End end) {
    if (!stop_) stop_ = end;
  }

  const std::shared_ptr<StdioOutbox> out_;
  CallService& calls_;
  Dispatcher dispatcher_;
  const milliseconds grace_;
  std::optional<End> stop_;
};

void StdioSession::waitWake(milliseconds timeout) {
  pollfd fd = {out_->wake.readFd(), POLLIN, 0};
  const int n = ::poll(
      &fd, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n > 0) out_->wake.drain();
  if (SignalScope::signalled()) stop(End::kSignal);
  if (out_->writer.failed()) stop(End::kWriteFailed);
}

bool StdioSession::waitIdle(std::optional<steady_clock::time_point> deadline,
                            bool until_signal) {
  while (!calls_.idle(/*wake_when_idle=*/true)) {
    milliseconds left{-1};
    if (deadline) {
      left = std::chrono::duration_cast<milliseconds>(*deadline -
                                                      steady_clock::now());
      if (left.count() <= 0) return false;
    }
    waitWake(left);
    if (out_->writer.failed()) return false;
    if (until_signal && SignalScope::signalled()) return false;
  }
  return true;
}

void StdioSession::handle(const LineReader::Line& line) {
  if (line.too_long) {
    dispatcher_.tooLarge(line.text, kMaxLine, *out_);
    return;
  }
  // A call run here, beyond the limit, is waited for before reading on.
  if (std::shared_ptr<PendingCall> running =
          dispatcher_.dispatch(line.text, out_)) {
    while (!stop_ && !running->settled()) waitWake(milliseconds(-1));
  }
}

absl::Status StdioSession::run(int in_fd) {
  LineReader reader(in_fd, out_->wake.readFd());
  std::string read_error;
  auto handleBuffered = [&] {
    while (!stop_) {
      std::optional<LineReader::Line> line = reader.next();
      if (!line) break;
      handle(*line);
    }
    flush();
  };
  while (!stop_) {
    handleBuffered();
    if (stop_) break;
    switch (reader.fill(&read_error)) {
      case LineReader::Fill::kData:
        break;
      case LineReader::Fill::kEnd:
        // What is left in the buffer (a last line without its line feed)
        // is handled before serving ends.
        handleBuffered();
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
  // Backend calls have a deadline, so this wait has one too.
  if ((*stop_ == End::kInput || *stop_ == End::kReadError) &&
      waitIdle(std::nullopt, /*until_signal=*/true)) {
    if (*stop_ == End::kReadError) return absl::UnknownError(read_error);
    return absl::OkStatus();
  }

  // A signal, or the host has gone: calls that have not started never will;
  // those in progress get a grace period (none when the host has gone),
  // then their backend calls are cancelled, a write still blocked gives up,
  // and nothing more is written. Only the reader admits calls, so none can
  // join the waiting ones here. A line read but never handled goes
  // unanswered too.
  const bool unread = reader.next().has_value();
  const bool answered =
      calls_.drain(out_->writer.failed() ? milliseconds(0) : grace_) &&
      !out_->writer.failed();
  out_->writer.abandon();
  if (std::string failure = out_->writer.failure(); !failure.empty()) {
    return absl::UnknownError("failed to write response: " + failure);
  }
  // A signal that cost nothing (every line read handled, every call
  // answered and written) ends serving as input that ends would.
  if (answered && !unread) {
    if (*stop_ == End::kReadError) return absl::UnknownError(read_error);
    return absl::OkStatus();
  }
  return absl::CancelledError("context canceled");
}

}  // namespace

absl::Status serveStdio(const Server& server, CallService& calls, int in_fd,
                        int out_fd, milliseconds grace) {
  auto out = std::make_shared<StdioOutbox>(out_fd, grace);
  if (!out->wake.ok() || !out->writer.ok())
    return absl::InternalError(absl::StrCat("pipe: ", std::strerror(errno)));
  SignalScope scope(out->wake, out->writer.stopFd());
  StdioSession session(server, calls, std::move(out), grace);
  return session.run(in_fd);
}

}  // namespace halvoro::mcp
