#ifndef HALVORO_CMD_MCP_CALLS_CALL_QUEUE_H_
#define HALVORO_CMD_MCP_CALLS_CALL_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mcp/protocol/outbox.h"
#include "cmd/mcp/protocol/tool.h"
#include "cmd/mcp/trace/span.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// Over stdio, at most this many tool calls are in progress at once ...
inline constexpr size_t kMaxInProgress = 5;
// ... and up to this many more wait in the queue, in arrival order.
inline constexpr size_t kQueueCapacity = 100;

// How many calls a queue runs at once and how many more it keeps waiting.
struct QueueLimits {
  size_t in_progress = kMaxInProgress;
  size_t waiting = kQueueCapacity;
};

class CallQueue;

// One tool call whose handler waits on the backend, from its arrival to its
// answer. Its handler ends it from any thread (see ToolCall).
class PendingCall final : public ToolCall {
 public:
  // `handler` must outlive the call; `params` holds the call's arguments;
  // the answer goes to `out`, its result framed by `frame` (whose texts must
  // outlive the call too, as must `tool`, the tool's name). A call whose
  // params took much memory (`large`) gives freed memory back to the system
  // when it goes.
  PendingCall(std::shared_ptr<CallQueue> queue, std::shared_ptr<Outbox> out,
              std::string id, nlohmann::json params,
              const AsyncHandler* handler, bool large = false,
              ResultFrame frame = {}, std::string_view tool = {})
      : queue_(std::move(queue)),
        out_(std::move(out)),
        id_(std::move(id)),
        params_(std::move(params)),
        handler_(handler),
        large_(large),
        frame_(frame),
        tool_(tool) {}
  ~PendingCall() override;

  void finish(ToolResult result) override;
  void fail(std::string message) override;
  void onCancel(std::function<void()> stop) override;
  bool cancelled() const override {
    return cancelled_.load(std::memory_order_acquire);
  }
  const std::string* callerToken() const override {
    return out_->callerToken();
  }
  bool structured() const override { return frame_.structured; }

  const trace::Span* traceSpan() const override { return span_.get(); }
  // Traces: the call's request span, which it ends when it is answered
  // (endSpan()) or goes unanswered. Set before the call is admitted.
  void setSpan(std::unique_ptr<trace::Span> span) { span_ = std::move(span); }
  void endSpan(const AnswerFacts& facts);

  const std::string& id() const { return id_; }
  std::string_view tool() const { return tool_; }
  Outbox& outbox() const { return *out_; }
  // True once the call is answered, dropped or cancelled.
  bool settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  friend class CallQueue;
  enum class State { kWaiting, kInProgress, kAnswering, kGone };

  // Runs the handler with the call's arguments.
  void start(const std::shared_ptr<PendingCall>& self);
  // Marks the call cancelled and stops the work under way.
  void stop();

  const std::shared_ptr<CallQueue> queue_;
  const std::shared_ptr<Outbox> out_;
  const std::string id_;  // encodeId() text
  nlohmann::json params_;
  const AsyncHandler* const handler_;
  const bool large_;
  const ResultFrame frame_;
  const std::string_view tool_;
  std::unique_ptr<trace::Span> span_;  // null unless traces are recorded
  uint64_t queued_ns_ = 0;  // when it began to wait for a place, if it did
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};  // finish() or fail() was called
  std::atomic<bool> settled_{false};
  std::mutex stop_mu_;
  std::function<void()> stop_;  // Guarded by stop_mu_.
  // Guarded by the queue's mutex.
  State state_ = State::kWaiting;
  bool waited_on_ = false;  // someone blocks until it settles
};

// The tool calls that wait on the backend: those in progress, the queue of
// those waiting for a free place, and their cancellation. Shared by the
// thread that dispatches, which admits and cancels calls, and the threads
// that end them. Knows nothing of any transport: each call carries the
// outbox its answer goes to.
class CallQueue {
 public:
  // `wake` is called, from any thread and possibly under the queue's lock
  // (it must only signal, never call back into the queue), when a call that
  // someone waits on settles, and when the queue becomes idle after idle()
  // asked for that.
  explicit CallQueue(std::function<void()> wake, QueueLimits limits = {})
      : wake_(std::move(wake)), limits_(limits) {}

  enum class Admit { kStarted, kQueued, kFull, kDropped };
  // Starts `call` when fewer than limits.in_progress are in progress, or
  // puts it at the end of the queue; kFull when the queue holds
  // limits.waiting already (the call is then neither started nor kept).
  // kDropped when the call's outbox is gone or the queue closed: the call is
  // never started (nor answered).
  Admit admit(const std::shared_ptr<PendingCall>& call);

  // Starts `call` beyond the limit (a call that found the queue
  // full), and marks it as waited on: `wake` runs when it settles. A call
  // whose outbox is gone, or a closed queue, drops it instead; it is then
  // settled at once. Gives true when the call was started.
  bool startNow(const std::shared_ptr<PendingCall>& call);

  // Removes every call with the encoded id `id` from the queue and cancels
  // those in progress. No answer is written for them; their places come
  // free at once. False when no call has that id.
  bool cancel(std::string_view id);

  // The peer of `out` is gone: its calls still waiting are dropped, never
  // started, and those in progress cancelled; none is answered, and their
  // places come free at once.
  void abandon(const Outbox& out);

  // Drops every call still waiting, unanswered and never started.
  void dropWaiting();
  // Cancels every call in progress; none of them is answered any more.
  void cancelInProgress();
  // Ends the queue: nothing more is started or answered.
  void close();

  // How many calls are in progress and how many wait, at this moment.
  struct Counts {
    size_t in_progress = 0;
    size_t waiting = 0;
  };
  Counts counts() const;

  // True when no call waits, runs or is being answered. With
  // `wake_when_idle`, `wake` runs when that becomes true later.
  bool idle(bool wake_when_idle);

 private:
  friend class PendingCall;

  // Sends a call's answer unless it was cancelled meanwhile, then lets the
  // next call in the queue start.
  void answered(PendingCall* call, AnswerParts answer);
  // Takes the next waiting call that may start, dropping those whose
  // outbox is gone. Call with mu_ held.
  std::shared_ptr<PendingCall> takeNextLocked();
  // One call fewer to wait for. Call with mu_ held.
  void settleLocked(PendingCall* call);
  static void run(std::shared_ptr<PendingCall> call);
  // Takes out the calls `pick` names: the waiting ones dropped, those in
  // progress cancelled; then starts those that may take their places.
  template <typename Pick>
  bool remove(Pick pick);

  const std::function<void()> wake_;
  const QueueLimits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PendingCall>> in_progress_;  // Guarded by mu_.
  std::deque<std::shared_ptr<PendingCall>> waiting_;       // Guarded by mu_.
  size_t unsettled_ = 0;  // Guarded by mu_. Admitted, not yet answered or gone.
  bool wake_when_idle_ = false;  // Guarded by mu_.
  bool closed_ = false;          // Guarded by mu_.
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_CALL_QUEUE_H_
