#ifndef HALVORO_CMD_MCP_CALLS_H_
#define HALVORO_CMD_MCP_CALLS_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mcp/jsonrpc.h"
#include "cmd/mcp/tool.h"
#include "cmd/mcp/wake.h"
#include "cmd/mcp/writer.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// At most this many tool calls are in progress at once ...
inline constexpr size_t kMaxInProgress = 5;
// ... and up to this many more wait in line, in arrival order.
inline constexpr size_t kLineCapacity = 100;

class CallLine;

// One tool call whose handler waits on the backend, from its arrival to its
// answer. Its handler ends it from any thread (see ToolCall).
class PendingCall final : public ToolCall {
 public:
  // `handler` must outlive the call; `params` holds the call's arguments.
  PendingCall(std::shared_ptr<CallLine> line, std::string id,
              nlohmann::json params, const AsyncHandler* handler)
      : line_(std::move(line)),
        id_(std::move(id)),
        params_(std::move(params)),
        handler_(handler) {}

  void finish(ToolResult result) override;
  void fail(std::string message) override;
  void onCancel(std::function<void()> stop) override;
  bool cancelled() const override {
    return cancelled_.load(std::memory_order_acquire);
  }

  const std::string& id() const { return id_; }
  // True once the call is answered, dropped or cancelled.
  bool settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  friend class CallLine;
  enum class State { kWaiting, kInProgress, kAnswering, kGone };

  // Runs the handler with the call's arguments.
  void start(const std::shared_ptr<PendingCall>& self);
  // Marks the call cancelled and stops the work under way.
  void stop();

  const std::shared_ptr<CallLine> line_;
  const std::string id_;  // encodeId() text
  const nlohmann::json params_;
  const AsyncHandler* const handler_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};  // finish() or fail() was called
  std::atomic<bool> settled_{false};
  std::mutex stop_mu_;
  std::function<void()> stop_;  // Guarded by stop_mu_.
  // Guarded by the line's mutex.
  State state_ = State::kWaiting;
  bool reader_waits_ = false;  // the reader blocks until it settles
};

// The tool calls that wait on the backend: those in progress, the line of
// those waiting for a free place, and their cancellation. Shared by the
// reader, which admits and cancels calls, and the threads that finish them.
class CallLine {
 public:
  // `writer` and `wake` must outlive every call of the line.
  CallLine(Writer* writer, const WakePipe* wake)
      : writer_(writer), wake_(wake) {}

  enum class Admit { kStarted, kQueued, kFull, kDropped };
  // Starts `call` when fewer than five are in progress, or puts it at the
  // end of the line; kFull when the line holds 100 already (the call is
  // then neither started nor kept). kDropped once a write has failed: the
  // host has gone, so the call is never started (nor answered).
  Admit admit(const std::shared_ptr<PendingCall>& call);

  // Starts `call` beyond the limit of five (the reader's own call when the
  // line is full); the reader is woken when it settles.
  void startNow(const std::shared_ptr<PendingCall>& call);

  // Removes every call with the encoded id `id` from the line and cancels
  // those in progress. No answer is written for them; their places come
  // free at once. False when no call has that id.
  bool cancel(std::string_view id);

  // Drops every call still waiting in line, unanswered and never started.
  void dropWaiting();
  // Cancels every call in progress; none of them is answered any more.
  void cancelInProgress();
  // Ends the line: nothing more is started or written.
  void close();

  // True when no call waits, runs or is being answered. With
  // `wake_when_idle`, the reader is woken when that becomes true later.
  bool idle(bool wake_when_idle);

 private:
  friend class PendingCall;

  // Writes a call's answer unless it was cancelled meanwhile, then lets the
  // next call in line start.
  void answered(PendingCall* call, LineParts line);
  // True once a write has failed: no call may start after that, since its
  // effects could not be reported to anyone.
  bool hostGone() const { return writer_->failed(); }
  // Takes the next waiting call when a place is free and the host is still
  // there. Call with mu_ held.
  std::shared_ptr<PendingCall> takeNextLocked();
  // One call fewer to wait for. Call with mu_ held.
  void settleLocked(PendingCall* call);
  static void run(std::shared_ptr<PendingCall> call);

  Writer* const writer_;
  const WakePipe* const wake_;
  std::mutex mu_;
  std::vector<std::shared_ptr<PendingCall>> in_progress_;  // Guarded by mu_.
  std::deque<std::shared_ptr<PendingCall>> waiting_;       // Guarded by mu_.
  size_t unsettled_ = 0;  // Guarded by mu_. Admitted, not yet answered or gone.
  bool wake_when_idle_ = false;  // Guarded by mu_.
  bool closed_ = false;          // Guarded by mu_.
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_H_
