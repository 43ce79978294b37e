#ifndef HALVORO_CMD_MCP_TOOLS_TOOL_TESTING_H_
#define HALVORO_CMD_MCP_TOOLS_TOOL_TESTING_H_

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "cmd/mcp/protocol/tool.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// A tool call that a test waits on: the first finish() or fail() is kept.
class WaitedCall final : public ToolCall {
 public:
  // An escaped text is given back as the plain text it stands for.
  void finish(ToolResult result) override {
    if (result.escaped) {
      result.text =
          nlohmann::json::parse("\"" + result.text + "\"").get<std::string>();
      result.escaped = false;
    }
    set(std::move(result));
  }
  // An internal error shows as an error result whose text starts "internal: ".
  void fail(std::string message) override {
    set(errorResult("internal: " + message));
  }
  void onCancel(std::function<void()> stop) override {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = std::move(stop);
    if (cancelled() && stop_) stop_();
  }
  bool cancelled() const override { return cancelled_.load(); }

  // As the host's cancellation does: stops the work under way. The work
  // still ends the call, typically with a Canceled error.
  void cancel() {
    cancelled_.store(true);
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) stop_();
  }

  ToolResult get() { return done_.get_future().get(); }

 private:
  void set(ToolResult result) {
    if (!ended_.exchange(true)) done_.set_value(std::move(result));
  }
  std::atomic<bool> ended_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::function<void()> stop_;  // Guarded by mu_.
  std::promise<ToolResult> done_;
};

// Runs `handler` with `arguments` as the server would, and waits for its
// result.
inline ToolResult runTool(const ToolHandler& handler,
                          const nlohmann::json& arguments) {
  if (const auto* local = std::get_if<LocalHandler>(&handler))
    return (*local)(arguments);
  auto call = std::make_shared<WaitedCall>();
  std::get<AsyncHandler>(handler)(arguments, call);
  return call->get();
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_TOOL_TESTING_H_
