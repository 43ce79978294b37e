#ifndef HALVORO_CMD_MCP_CALLS_CALL_SERVICE_H_
#define HALVORO_CMD_MCP_CALLS_CALL_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "cmd/mcp/calls/call_queue.h"

namespace halvoro::mcp {

// What happens to a call that finds every place, running and waiting, taken.
enum class Overload {
  // The thread that dispatched it runs it at once, beyond the limit, and
  // reads no further message until it settles (stdio: one host, whose
  // messages then simply wait in the pipe).
  kRunOnCaller,
  // It is answered at once that the server is busy, and never runs (HTTP:
  // 503, so that the caller retries, maybe on another copy).
  kRefuse,
};

// The text of the answer to a call refused as busy.
inline constexpr char kBusyText[] =
    "Server busy: too many tool calls in progress; retry later";

// The tool calls that wait on the backend, for whichever transport serves:
// built once at start-up with its limits and its overload policy, and
// handed to the transport. It owns the queue, decides what a call that
// finds the queue full gets, and ends the calls (drain()).
// Thread safety: any thread may call any method.
class CallService {
 public:
  CallService(QueueLimits limits, Overload overload);

  // Called, from any thread and possibly under the queue's lock (it must
  // only signal), when a call someone waits on settles and when the queue
  // becomes idle after idle() asked for that. Set before serving starts.
  void setWake(std::function<void()> wake);

  // Admits `call`: starts it, queues it or, when the queue is full, does
  // what the overload policy says. Gives the call the caller must wait for
  // before it reads on (kRunOnCaller), else null.
  std::shared_ptr<PendingCall> admit(const std::shared_ptr<PendingCall>& call);

  // Cancels the calls with the encoded id `id`; see CallQueue::cancel().
  void cancel(std::string_view id) { queue_->cancel(id); }
  // Drops or cancels the calls that answer `out`; see CallQueue::abandon().
  void abandon(const Outbox& out) { queue_->abandon(out); }
  CallQueue::Counts counts() const { return queue_->counts(); }
  bool idle(bool wake_when_idle) { return queue_->idle(wake_when_idle); }
  // The queue a PendingCall is made for.
  const std::shared_ptr<CallQueue>& queue() const { return queue_; }

  // Ends the calls: those still waiting for a place are dropped (never
  // started, never answered); those in progress have `grace` to end; then
  // the rest are cancelled, and nothing more is started or answered. True
  // when nothing was dropped or cancelled. Over stdio this is the whole end.
  // Over HTTP the listener first waits, up to its drain, for every request
  // in flight to be answered (calls waiting for a place included, which
  // still start), and then passes a grace of zero.
  bool drain(std::chrono::milliseconds grace);

 private:
  // Wakes a drain waiting for the queue to become idle, then the transport.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;  // Guarded by mu. Counts wake-ups.
    std::function<void()> wake = [] {};
  };

  const Overload overload_;
  const std::shared_ptr<Signal> signal_;
  const std::shared_ptr<CallQueue> queue_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_CALL_SERVICE_H_
