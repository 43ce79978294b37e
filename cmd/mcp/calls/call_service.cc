#include "cmd/mcp/calls/call_service.h"

#include <utility>

#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {

CallService::CallService(QueueLimits limits, Overload overload)
    : overload_(overload),
      signal_(std::make_shared<Signal>()),
      // The queue may outlive the service in the calls still ending: it
      // keeps what it wakes.
      queue_(std::make_shared<CallQueue>(
          [signal = signal_] {
            {
              std::lock_guard<std::mutex> lock(signal->mu);
              ++signal->generation;
            }
            signal->cv.notify_all();
            signal->wake();
          },
          limits)) {}

void CallService::setWake(std::function<void()> wake) {
  signal_->wake = std::move(wake);
}

std::shared_ptr<PendingCall> CallService::admit(
    const std::shared_ptr<PendingCall>& call) {
  if (queue_->admit(call) != CallQueue::Admit::kFull) return nullptr;
  if (overload_ == Overload::kRefuse) {
    Answer busy{.line = errorLine(call->id(), kTransportError, kBusyText),
                .facts = {.error = kTransportError,
                          .tool = call->tool(),
                          .outcome = CallOutcome::kBusy}};
    if (call->traceSpan() != nullptr) [[unlikely]]
      call->endSpan(busy.facts);
    call->outbox().reply(std::move(busy));
    return nullptr;
  }
  logLine("Tool call queue full, processing synchronously");
  // Answers before it go out first; when they cannot, the peer has gone
  // and the call never starts (startNow() drops it).
  call->outbox().flush();
  queue_->startNow(call);
  return call;
}

bool CallService::drain(std::chrono::milliseconds grace) {
  const bool none_waiting = queue_->counts().waiting == 0;
  queue_->dropWaiting();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool idle = false;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(signal_->mu);
      seen = signal_->generation;
    }
    // Asked without the signal's lock: the queue wakes under its own.
    idle = queue_->idle(/*wake_when_idle=*/true);
    if (idle) break;
    std::unique_lock<std::mutex> lock(signal_->mu);
    if (!signal_->cv.wait_until(lock, deadline,
                                [&] { return signal_->generation != seen; })) {
      break;
    }
  }
  queue_->close();
  queue_->dropWaiting();
  queue_->cancelInProgress();
  return none_waiting && idle;
}

}  // namespace halvoro::mcp
