#include "cmd/mcp/calls/call_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mcp/calls/call_service.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// Records the answers that reach the host.
class FakeOutbox final : public Outbox {
 public:
  void reply(Answer) override {}
  void replyLater(AnswerParts parts) override {
    std::lock_guard<std::mutex> lock(mu);
    answers.push_back(parts.head + parts.body + parts.tail);
  }
  bool gone() const override { return is_gone.load(); }

  std::mutex mu;
  std::vector<std::string> answers;
  std::atomic<bool> is_gone{false};
};

// A queue with a handler that only records the calls it starts; the test
// ends them. A cancelled call's stop hook records its id.
class CallQueueTest : public testing::Test {
 protected:
  CallQueueTest()
      : queue_(std::make_shared<CallQueue>([this] { ++wakes_; })),
        out_(std::make_shared<FakeOutbox>()),
        handler_([this](const nlohmann::json&, ToolCallPtr call) {
          auto* pending = static_cast<PendingCall*>(call.get());
          call->onCancel(
              [this, id = pending->id()] { stopped_.push_back(id); });
          started_.push_back(std::static_pointer_cast<PendingCall>(call));
        }) {}

  std::shared_ptr<PendingCall> makeCall(int id) {
    return std::make_shared<PendingCall>(queue_, out_, std::to_string(id),
                                         nlohmann::json::object(), &handler_);
  }
  CallQueue::Admit admit(int id) { return queue_->admit(makeCall(id)); }
  std::vector<std::string> startedIds() const {
    std::vector<std::string> ids;
    for (const auto& c : started_) ids.push_back(c->id());
    return ids;
  }
  // Ends the started call `id` with a text result.
  void finish(const std::string& id) {
    for (const auto& c : started_) {
      if (c->id() == id) c->finish(textResult("done " + id));
    }
  }

  std::atomic<int> wakes_{0};
  std::shared_ptr<CallQueue> queue_;
  std::shared_ptr<FakeOutbox> out_;
  AsyncHandler handler_;
  std::vector<std::shared_ptr<PendingCall>> started_;
  std::vector<std::string> stopped_;
};

TEST_F(CallQueueTest, FiveRunAHundredWaitThenFull) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admit(i), CallQueue::Admit::kStarted);
  for (int i = 5; i < 105; ++i) EXPECT_EQ(admit(i), CallQueue::Admit::kQueued);
  EXPECT_EQ(admit(105), CallQueue::Admit::kFull);
  EXPECT_EQ(started_.size(), 5u);

  // Each answer lets the next waiting call start, in arrival order.
  finish("0");
  finish("2");
  EXPECT_EQ(startedIds(),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
  ASSERT_EQ(out_->answers.size(), 2u);
  EXPECT_EQ(
      out_->answers[0],
      R"({"jsonrpc":"2.0","id":0,"result":{"content":[{"type":"text","text":"done 0"}]}})"
      "\n");
  EXPECT_FALSE(queue_->idle(false));
}

TEST_F(CallQueueTest, CancellingWaitingAndRunningCalls) {
  for (int i = 0; i < 7; ++i) admit(i);
  // A waiting call is removed: it never starts and is never answered.
  EXPECT_TRUE(queue_->cancel("5"));
  // A running call is stopped; its place goes to the next in line at once,
  // and its late answer is not written.
  EXPECT_TRUE(queue_->cancel("1"));
  EXPECT_EQ(stopped_, std::vector<std::string>{"1"});
  EXPECT_EQ(startedIds(),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "6"}));
  finish("1");
  EXPECT_TRUE(out_->answers.empty());
  EXPECT_FALSE(queue_->cancel("42"));
  for (std::string id : {"0", "2", "3", "4", "6"}) finish(id);
  EXPECT_EQ(out_->answers.size(), 5u);
  EXPECT_TRUE(queue_->idle(false));
}

TEST_F(CallQueueTest, NothingStartsOnceTheHostHasGone) {
  for (int i = 0; i < 7; ++i) admit(i);
  out_->is_gone = true;
  EXPECT_EQ(admit(7), CallQueue::Admit::kDropped);
  // The calls still waiting are dropped when places come free.
  finish("0");
  finish("1");
  EXPECT_EQ(started_.size(), 5u);
  // A call beyond the limit is not started either, and counts as settled.
  std::shared_ptr<PendingCall> extra = makeCall(99);
  EXPECT_FALSE(queue_->startNow(extra));
  EXPECT_TRUE(extra->settled());
  EXPECT_GT(wakes_.load(), 0);
  for (std::string id : {"2", "3", "4"}) finish(id);
  EXPECT_TRUE(queue_->idle(false));
}

TEST_F(CallQueueTest, DroppingWaitingCallsAndCancellingTheRest) {
  for (int i = 0; i < 8; ++i) admit(i);
  queue_->dropWaiting();
  EXPECT_FALSE(queue_->idle(/*wake_when_idle=*/true));
  queue_->close();
  queue_->cancelInProgress();
  EXPECT_EQ(stopped_.size(), 5u);
  EXPECT_TRUE(queue_->idle(false));
  // Answers that come in after that are not written.
  for (int i = 0; i < 5; ++i) finish(std::to_string(i));
  EXPECT_TRUE(out_->answers.empty());
  EXPECT_EQ(started_.size(), 5u);
}

TEST_F(CallQueueTest, ACallBeyondTheLimitWakesItsWaiterWhenItSettles) {
  for (int i = 0; i < 5; ++i) admit(i);
  std::shared_ptr<PendingCall> extra = makeCall(50);
  ASSERT_TRUE(queue_->startNow(extra));
  EXPECT_EQ(started_.size(), 6u);
  const int before = wakes_.load();
  finish("50");
  EXPECT_TRUE(extra->settled());
  EXPECT_GT(wakes_.load(), before);
  EXPECT_EQ(out_->answers.size(), 1u);
}

TEST_F(CallQueueTest, AHandlerThatThrowsFailsItsCallOnly) {
  AsyncHandler throwing = [](const nlohmann::json&, ToolCallPtr) {
    throw std::runtime_error("bug");
  };
  auto call = std::make_shared<PendingCall>(
      queue_, out_, "\"x\"", nlohmann::json::object(), &throwing);
  EXPECT_EQ(queue_->admit(call), CallQueue::Admit::kStarted);
  ASSERT_EQ(out_->answers.size(), 1u);
  EXPECT_EQ(
      out_->answers[0],
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"bug"}})"
      "\n");
  EXPECT_TRUE(queue_->idle(false));
}

// The one order in which serving ends: waiting calls dropped, those in
// progress given the grace, then cancelled; nothing answered after that.
TEST(CallServiceTest, DrainDropsWaitingWaitsForRunningThenCancels) {
  auto out = std::make_shared<FakeOutbox>();
  std::mutex mu;
  std::vector<ToolCallPtr> running;
  AsyncHandler hold = [&](const nlohmann::json&, ToolCallPtr call) {
    std::lock_guard<std::mutex> lock(mu);
    running.push_back(std::move(call));
  };
  auto admit = [&](CallService& calls, int id) {
    return calls.admit(
        std::make_shared<PendingCall>(calls.queue(), out, std::to_string(id),
                                      nlohmann::json::object(), &hold));
  };
  {
    // Every call ends within the grace: nothing lost.
    CallService calls(QueueLimits{.in_progress = 2, .waiting = 2},
                      Overload::kRefuse);
    admit(calls, 1);
    admit(calls, 2);
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(mu);
      for (const ToolCallPtr& c : running) c->finish(textResult("done"));
    });
    EXPECT_TRUE(calls.drain(std::chrono::seconds(30)));
    ender.join();
    EXPECT_EQ(out->answers.size(), 2u);
  }
  running.clear();
  out->answers.clear();
  {
    // A waiting call is dropped unstarted; one still running after the
    // grace is cancelled and its late answer never written.
    CallService calls(QueueLimits{.in_progress = 1, .waiting = 2},
                      Overload::kRefuse);
    admit(calls, 1);
    admit(calls, 2);
    EXPECT_FALSE(calls.drain(std::chrono::milliseconds(10)));
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(running[0]->cancelled());
    running[0]->finish(textResult("late"));
    EXPECT_TRUE(out->answers.empty());
    EXPECT_TRUE(calls.idle(false));
  }
}

}  // namespace
}  // namespace halvoro::mcp
