#include "cmd/mcp/dispatch/dispatcher.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

class FakeOutbox final : public Outbox {
 public:
  void reply(std::string_view line) override { now.emplace_back(line); }
  void replyLater(AnswerParts parts) override {
    std::lock_guard<std::mutex> lock(mu);
    later.push_back(parts.head + parts.body + parts.tail);
  }
  bool gone() const override { return false; }

  std::vector<std::string> now;
  std::mutex mu;
  std::vector<std::string> later;
};

class DispatcherTest : public testing::Test {
 protected:
  DispatcherTest() : server_("halvoro", "5.2.0") {
    server_.AddTool({.name = "echo", .description = "Echoes"},
                    LocalHandler([](const nlohmann::json& args) {
                      return textResult(args.value("text", ""));
                    }));
    // Keeps its calls for the test to end.
    server_.AddTool({.name = "wait", .description = "Waits"},
                    AsyncHandler([this](const nlohmann::json&, ToolCallPtr c) {
                      held_.push_back(std::move(c));
                    }));
  }
  const std::shared_ptr<PendingCall> dispatch(std::string_view line) {
    return dispatcher_.dispatch(line, out_);
  }

  Server server_;
  std::shared_ptr<CallQueue> queue_ = std::make_shared<CallQueue>([] {});
  Dispatcher dispatcher_{server_, queue_};
  std::shared_ptr<FakeOutbox> out_ = std::make_shared<FakeOutbox>();
  std::vector<ToolCallPtr> held_;
};

TEST_F(DispatcherTest, AnswersAtOnceOrLaterThroughTheOutbox) {
  dispatch(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  dispatch(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  dispatch(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  dispatch(
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  EXPECT_EQ(
      out_->now,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"result":{}})",
          R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}]}})"}));
  ASSERT_EQ(held_.size(), 1u);
  EXPECT_TRUE(out_->later.empty());
  held_[0]->finish(errorResult("no"));
  EXPECT_EQ(
      out_->later,
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":"w","result":{"content":[{"type":"text","text":"no"}],"isError":true}})"
          "\n"});
}

TEST_F(DispatcherTest, AFullQueueHandsTheCallBackUnstarted) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})";
  for (size_t i = 0; i < kMaxInProgress + kQueueCapacity; ++i)
    EXPECT_EQ(dispatch(call), nullptr);
  std::shared_ptr<PendingCall> overflow = dispatch(call);
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(held_.size(), kMaxInProgress);
  EXPECT_TRUE(queue_->startNow(overflow));
  EXPECT_EQ(held_.size(), kMaxInProgress + 1);
}

TEST_F(DispatcherTest, TooLargeNamesTheLimitAndTheIdWhenItCanBeRead) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"a":"xxx)",
       "42"},
      {R"( { "method" : "x", "params":{"k":[1,{"id":5}]}, "id" : "abc", "more)",
       R"("abc")"},
      {R"({"jsonrpc":"2.0","params":{"t":"xxxx)", "null"},
      {R"({"jsonrpc":"2.0","id":12)", "null"},  // the id may go on
      {R"({"id":"a\"b", "x":1)", "null"},
      {R"([{"id":3}, "xxx)", "null"},
      {"", "null"},
  };
  for (const auto& [prefix, id] : kCases) {
    SCOPED_TRACE(prefix);
    out_->now.clear();
    dispatcher_.tooLarge(prefix, 16 << 20, *out_);
    ASSERT_EQ(out_->now.size(), 1u);
    EXPECT_EQ(
        out_->now[0],
        absl::StrCat(
            R"({"jsonrpc":"2.0","id":)", std::string(id),
            R"x(,"error":{"code":-32600,"message":"Request too large: a message may hold at most 16777216 bytes (16 MiB)"}})x"));
  }
}

}  // namespace
}  // namespace halvoro::mcp
