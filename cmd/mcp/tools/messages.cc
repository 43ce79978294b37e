// Message channel tools.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Messages = v1::MessageService::Stub;
// A constant pointer to member, so it can serve as a template argument of backendTool; both tools
// in this file reach their stub through it.
constexpr auto kMessage = &KxClients::message;

constexpr int32_t kDefaultHistory = 50;

// The message count: a JSON number truncated toward zero and held to the
// 32-bit range of the field; anything else (no number at all) asks for 50.
int32_t historyLimit(const Args& args) {
  // limit is not marked required, so a call without it is normal and ends in the default of 50.
  std::optional<double> limit = args.num("limit");
  // NaN has to leave here. It compares false with both bounds below and would reach the cast,
  // where converting it to an integer is undefined.
  if (!limit.has_value() || std::isnan(*limit)) return kDefaultHistory;
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  double n = std::trunc(*limit);
  // Both bounds are exact as doubles, so the comparison happens before any narrowing and the cast
  // sees just values that fit. 2.9 gives 2, 1e12 gives 2147483647, and zero or a negative count
  // passes through unchanged.
  if (n <= kMin) return std::numeric_limits<int32_t>::min();
  if (n >= kMax) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(n);
}

ToolSpec messageSendTool() {
  return backendTool<kMessage, &Messages::PrepareAsyncSendMessage>(
      {.def = {.name = "message_send",
               .description =
                   "Send a message to a channel (project, task, agent, team)",
               .params = {requiredParam("channel",
                                        "Channel ID (e.g. 'project:{id}', "
                                        "'task:{id}')"),
                          requiredParam("content", "Message content")},
               .hints = kWriteHints},
       .scopes = {"write", "messages"}},
      {fill::str("channel"), fill::str("content")});
}

ToolSpec messageHistoryTool() {
  return backendTool<kMessage, &Messages::PrepareAsyncGetHistory>(
      {.def = {.name = "message_history",
               .description = "Get message history for a channel",
               .params = {requiredParam("channel", "Channel ID"),
                          {.name = "limit",
                           .type = "number",
                           .description =
                               "Max messages to return (default: 50)"}},
               .hints = kReadOnlyHints},
       .scopes = {"read", "messages"}},
      {fill::str("channel"), fill::number("limit", &historyLimit)});
}

}  // namespace

// The registry appends these in list order, so message_send is registered ahead of
// message_history.
std::vector<ToolSpec> messagesTools() {
  return {messageSendTool(), messageHistoryTool()};
}

}  // namespace halvoro::mcp
