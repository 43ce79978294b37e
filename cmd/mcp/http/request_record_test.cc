/*
 * Pins the exact text of the log line for a full record and for one with an empty note, as log
 * readers may depend on its spacing.
 */
#include "cmd/mcp/http/request_record.h"

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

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
  // With no method a dash holds its place, and the missing tool leaves no double space. 5
  // microseconds must show as 0.005, and bytes_out falls back to its default of 0.
  RequestNote bare;
  answer.status = 400;
  EXPECT_EQ(requestLogLine({.verb = "POST",
                            .note = bare,
                            .answer = answer,
                            .took = std::chrono::microseconds(5),
                            .bytes_in = 3}),
            "HTTP 400 POST /mcp - 0.005ms in=3 out=0");
}

}  // namespace
}  // namespace halvoro::mcp
