#include "cmd/mcp/calls/call_queue.h"

#include <algorithm>
#include <utility>

#include "cmd/mcp/calls/heap.h"
#include "cmd/mcp/trace/mcp_spans.h"

namespace halvoro::mcp {

PendingCall::~PendingCall() {
  if (span_ != nullptr) [[unlikely]] {
    if (trace::Tracer* tracer = trace::Active())
      trace::EndUnansweredSpan(*tracer, std::move(span_));
  }
  if (large_) {
    // The arguments go with the call; give their memory back.
    params_ = nullptr;
    releaseFreedMemory();
  }
}

void PendingCall::endSpan(const AnswerFacts& facts) {
  if (trace::Tracer* tracer = trace::Active()) {
    trace::EndRequestSpan(*tracer, std::move(span_), facts.error,
                          facts.tool_error);
  }
}

void PendingCall::start(const std::shared_ptr<PendingCall>& self) {
  if (queued_ns_ != 0 && span_ != nullptr) [[unlikely]] {
    if (trace::Tracer* tracer = trace::Active())
      trace::ReportWait(*tracer, *span_, queued_ns_);
  }
  static const nlohmann::json kNull;
  const nlohmann::json* arguments = &kNull;
  if (params_.is_object()) {
    if (auto it = params_.find("arguments"); it != params_.end())
      arguments = &*it;
  }
  lastResort([&] { (*handler_)(*arguments, self); },
             [&](const char* what) { fail(what); });
}

void PendingCall::finish(ToolResult result) {
  // The first finish() or fail() wins, from whichever thread; later ones do nothing.
  if (ended_.exchange(true)) return;
  AnswerParts answer;
  if (!cancelled()) {
    answer = toolAnswerParts(id_, std::move(result), frame_);
    answer.facts.tool = tool_;
  }
  queue_->answered(this, std::move(answer));
}

void PendingCall::fail(std::string message) {
  if (ended_.exchange(true)) return;
  AnswerParts answer{.head = errorLine(id_, kInternalError, message),
                     .facts = {.error = kInternalError, .tool = tool_}};
  answer.head.push_back('\n');
  queue_->answered(this, std::move(answer));
}

void PendingCall::onCancel(std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stop_ = std::move(stop);
  // Covers a stop() that came before the hook was set, even before the handler ran. The hook runs
  // under stop_mu_, so it must not call onCancel(), and it can run twice when it is set between
  // the two steps of stop().
  if (cancelled() && stop_) stop_();
}

void PendingCall::stop() {
  // Set before taking the lock: an onCancel() that gets the lock first then sees the flag and runs
  // the hook itself.
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (stop_) stop_();
}

CallQueue::Admit CallQueue::admit(const std::shared_ptr<PendingCall>& call) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || call->out_->gone()) return Admit::kDropped;
  if (in_progress_.size() < limits_.in_progress) {
    call->state_ = PendingCall::State::kInProgress;
    in_progress_.push_back(call);
    ++unsettled_;
    lock.unlock();
    run(call);
    return Admit::kStarted;
  }
  if (waiting_.size() >= limits_.waiting) return Admit::kFull;
  if (call->span_ != nullptr) [[unlikely]]
    call->queued_ns_ = trace::NowNs();
  call->state_ = PendingCall::State::kWaiting;
  waiting_.push_back(call);
  ++unsettled_;
  return Admit::kQueued;
}

bool CallQueue::startNow(const std::shared_ptr<PendingCall>& call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    call->waited_on_ = true;
    // Counted before the check, because settleLocked() in the drop path takes one off again.
    ++unsettled_;
    if (closed_ || call->out_->gone()) {
      call->cancelled_.store(true, std::memory_order_release);
      call->state_ = PendingCall::State::kGone;
      settleLocked(call.get());
      return false;
    }
    call->state_ = PendingCall::State::kInProgress;
    // May exceed the limit: with 6 in progress and a limit of 5, two must end before a waiting
    // call starts.
    in_progress_.push_back(call);
  }
  run(call);
  return true;
}

template <typename Pick>
bool CallQueue::remove(Pick pick) {
  std::vector<std::shared_ptr<PendingCall>> stopped;
  std::vector<std::shared_ptr<PendingCall>> started;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!pick(**it)) {
        ++it;
        continue;
      }
      found = true;
      (*it)->cancelled_.store(true, std::memory_order_release);
      (*it)->state_ = PendingCall::State::kGone;
      settleLocked(it->get());
      it = waiting_.erase(it);
    }
    for (auto it = in_progress_.begin(); it != in_progress_.end();) {
      if (!pick(**it)) {
        ++it;
        continue;
      }
      found = true;
      (*it)->state_ = PendingCall::State::kGone;
      settleLocked(it->get());
      stopped.push_back(std::move(*it));
      it = in_progress_.erase(it);
    }
    while (std::shared_ptr<PendingCall> next = takeNextLocked())
      started.push_back(std::move(next));
  }
  for (const std::shared_ptr<PendingCall>& c : stopped) c->stop();
  for (std::shared_ptr<PendingCall>& c : started) run(std::move(c));
  return found;
}

bool CallQueue::cancel(std::string_view id) {
  return remove([id](const PendingCall& c) { return c.id_ == id; });
}

void CallQueue::abandon(const Outbox& out) {
  remove([&out](const PendingCall& c) { return c.out_.get() == &out; });
}

void CallQueue::dropWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::shared_ptr<PendingCall>& c : waiting_) {
    c->cancelled_.store(true, std::memory_order_release);
    c->state_ = PendingCall::State::kGone;
    settleLocked(c.get());
  }
  waiting_.clear();
}

void CallQueue::cancelInProgress() {
  std::vector<std::shared_ptr<PendingCall>> stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Unlike cancel(), this starts no waiting call in the freed places.
    stopped.swap(in_progress_);
    for (const std::shared_ptr<PendingCall>& c : stopped) {
      c->state_ = PendingCall::State::kGone;
      settleLocked(c.get());
    }
  }
  for (const std::shared_ptr<PendingCall>& c : stopped) c->stop();
}

void CallQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

CallQueue::Counts CallQueue::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {.in_progress = in_progress_.size(), .waiting = waiting_.size()};
}

bool CallQueue::idle(bool wake_when_idle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unsettled_ == 0) return true;
  // Set under the lock that guards the count, so the last call cannot settle unnoticed in between.
  // A later idle(false) withdraws the request.
  wake_when_idle_ = wake_when_idle;
  return false;
}

void CallQueue::answered(PendingCall* call, AnswerParts answer) {
  std::shared_ptr<PendingCall> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (call->state_ != PendingCall::State::kInProgress)
      return;  // cancelled or dropped
    call->state_ = PendingCall::State::kAnswering;
    auto it = std::find_if(in_progress_.begin(), in_progress_.end(),
                           [call](const std::shared_ptr<PendingCall>& c) {
                             return c.get() == call;
                           });
    if (it != in_progress_.end()) in_progress_.erase(it);
    if (closed_) answer = {};
    next = takeNextLocked();
  }
  if (next) run(std::move(next));
  if (call->span_ != nullptr && !answer.head.empty()) [[unlikely]]
    call->endSpan(answer.facts);
  if (!answer.head.empty()) call->out_->replyLater(std::move(answer));
  std::lock_guard<std::mutex> lock(mu_);
  call->state_ = PendingCall::State::kGone;
  settleLocked(call);
}

std::shared_ptr<PendingCall> CallQueue::takeNextLocked() {
  while (!closed_ && in_progress_.size() < limits_.in_progress &&
         !waiting_.empty()) {
    std::shared_ptr<PendingCall> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next->out_->gone()) {
      // Nobody would learn what it did: it never starts.
      next->cancelled_.store(true, std::memory_order_release);
      next->state_ = PendingCall::State::kGone;
      settleLocked(next.get());
      continue;
    }
    next->state_ = PendingCall::State::kInProgress;
    in_progress_.push_back(next);
    return next;
  }
  return nullptr;
}

void CallQueue::settleLocked(PendingCall* call) {
  --unsettled_;
  call->settled_.store(true, std::memory_order_release);
  // settled_ is stored first, so a woken waiter sees it.
  if ((unsettled_ == 0 && wake_when_idle_) || call->waited_on_) wake_();
}

void CallQueue::run(std::shared_ptr<PendingCall> call) {
  // A handler may end its call at once (a setting that cannot be sent), and
  // ending a call starts the next in line: calls started meanwhile on this
  // thread wait here instead of nesting ever deeper.
  thread_local std::vector<std::shared_ptr<PendingCall>>* later = nullptr;
  if (later != nullptr) {
    later->push_back(std::move(call));
    return;
  }
  std::vector<std::shared_ptr<PendingCall>> queued;
  later = &queued;
  call->start(call);
  // Indexed, with the size read anew, because each start may append to queued and move its
  // elements.
  for (size_t i = 0; i < queued.size(); ++i) {
    std::shared_ptr<PendingCall> next = std::move(queued[i]);
    next->start(next);
  }
  // queued ends with this function, so the pointer must not outlive it.
  later = nullptr;
}

}  // namespace halvoro::mcp
