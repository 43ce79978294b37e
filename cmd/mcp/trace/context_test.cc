/*
 * Checks which traceparent texts parse, and that a parsed context formats back to its text while
 * an unusable tracestate is dropped on its own.
 */
#include "cmd/mcp/trace/context.h"

#include "gtest/gtest.h"

namespace halvoro::mcp::trace {
namespace {

constexpr char kGood[] =
    "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceparentTest, TakesWellFormedAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {kGood, true},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00 ", true},
      // A later version may carry more after a dash.
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-xyz", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-xyz", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", false},
      {"", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    // All cases share one check, so the text is added to a failure to tell which case it was.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTraceparent(c.text).has_value(), c.ok);
  }
}

TEST(TraceparentTest, RoundTripsAndKeepsOnlyAUsableTracestate) {
  std::optional<SpanContext> ctx =
      ParseTraceparent(kGood, "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(ctx->sampled());
  // Exact equality holds because kGood is already version 00, in lower case and without outer
  // blanks.
  EXPECT_EQ(Traceparent(*ctx), kGood);
  // The blank after the comma stays: only the ends of the whole tracestate are trimmed.
  EXPECT_EQ(ctx->trace_state, "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE");
  // One text for each rule: no "=", a line feed (below 0x20) inside a value, and 602 bytes against
  // the limit of 512.
  for (std::string bad : {std::string("novalue"), std::string("a=b\nc=d"),
                          std::string(600, 'a') + "=b"}) {
    ctx = ParseTraceparent(kGood, bad);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->trace_state, "");
  }
}

}  // namespace
}  // namespace halvoro::mcp::trace
