/*
 * Checks the outcome mapping with a table of statuses and facts, and the log line by comparing
 * whole strings, so a change in spacing or field order fails too.
 */
#include "cmd/mcp/http/request_record.h"

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// The outcome a tools/call counts as comes from its answer's facts and
// status alone, never from its text.
TEST(RequestRecordTest, ToolOutcomeFollowsStatusAndFacts) {
  // The last two rows set error or tool_error as well, showing that 503 and 401 decide the outcome
  // before the facts are looked at.
  const struct {
    unsigned status;
    AnswerFacts facts;
    std::string_view want;
  } kCases[] = {
      {200, {}, "ok"},
      {200, {.tool_error = true}, "error"},
      {200, {.error = kInvalidParams}, "invalid"},
      {400, {.error = kInvalidParams}, "invalid"},
      {500, {.error = kInternalError}, "invalid"},
      {503, {.error = kTransportError, .busy = true}, "busy"},
      {401, {.tool_error = true, .token_refused = true}, "unauthorized"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toolOutcome(c.status, c.facts), c.want);
  }
}

TEST(RequestRecordTest, LogLineNamesMethodToolTimeAndSizes) {
  RequestNote note{.method = "tools/call", .tool = "status"};
  HttpAnswer answer{.status = 200};
  EXPECT_EQ(requestLogLine({.verb = "POST",
                            .note = note,
                            .answer = answer,
                            .took = std::chrono::microseconds(12034),
                            .bytes_in = 80,
                            .bytes_out = 120}),
            "HTTP 200 POST /mcp tools/call status 12.034ms in=80 out=120");
  // With an empty note the method becomes "-" and no tool or caller is printed.
  RequestNote bare;
  answer.status = 400;
  // 5 us splits into 0 whole milliseconds and a remainder of 5, padded to 005; bytes_out is left
  // at its default of 0.
  EXPECT_EQ(requestLogLine({.verb = "POST",
                            .note = bare,
                            .answer = answer,
                            .took = std::chrono::microseconds(5),
                            .bytes_in = 3}),
            "HTTP 400 POST /mcp - 0.005ms in=3 out=0");
}

}  // namespace
}  // namespace halvoro::mcp
