/*
 * Runs one table of texts through parseDuration() and, for those that parse, back through
 * formatDuration(). The two texts often differ, as the output is normalized: "90s" comes back as
 * "1m30s".
 */
#include "cmd/mcp/duration.h"

#include <chrono>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, ParsesAndFormats) {
  struct Case {
    std::string text;
    std::optional<int64_t> nanos;
    std::string shown;  // formatDuration() of the result
  };
  // The limits are tried from both sides: 2562047h is the most whole hours that fit in int64_t
  // nanoseconds, 3000000h fails in the unit conversion, and the row of twenty nines fails already
  // while its digits are read.
  const Case kCases[] = {
      {"0", 0, "0s"},
      {"90s", 90'000'000'000, "1m30s"},
      {"2m", 120'000'000'000, "2m0s"},
      {"1h30m", 5'400'000'000'000, "1h30m0s"},
      {"1.5s", 1'500'000'000, "1.5s"},
      {"300ms", 300'000'000, "300ms"},
      {".5h", 1'800'000'000'000, "30m0s"},
      {"1us", 1000, "1\xC2\xB5s"},
      {"+5s", 5'000'000'000, "5s"},
      {"-5s", -5'000'000'000, "-5s"},
      {"2562047h", 2562047ll * 3600 * 1'000'000'000, "2562047h0m0s"},
      {"", std::nullopt, ""},
      {"5", std::nullopt, ""},
      {"s", std::nullopt, ""},
      {"5x", std::nullopt, ""},
      {"1.s", 1'000'000'000, "1s"},
      {".", std::nullopt, ""},
      {"3000000h", std::nullopt, ""},
      {"99999999999999999999s", std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<nanoseconds> got = parseDuration(c.text);
    ASSERT_EQ(got.has_value(), c.nanos.has_value());
    // A rejected text has no value to compare or format.
    if (!got) continue;
    EXPECT_EQ(got->count(), *c.nanos);
    EXPECT_EQ(formatDuration(*got), c.shown);
  }
}

}  // namespace
}  // namespace halvoro::mcp
