#ifndef HALVORO_CMD_MCP_TOOLS_TOOL_TESTING_H_
#define HALVORO_CMD_MCP_TOOLS_TOOL_TESTING_H_

#include <future>
#include <memory>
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
  void onCancel(std::function<void()>) override {}
  bool cancelled() const override { return false; }

  ToolResult get() { return done_.get_future().get(); }

 private:
  void set(ToolResult result) {
    if (!ended_.exchange(true)) done_.set_value(std::move(result));
  }
  std::atomic<bool> ended_{false};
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
