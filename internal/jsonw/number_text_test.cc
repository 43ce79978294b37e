#include "internal/jsonw/number_text.h"

#include <string>

#include "gtest/gtest.h"

namespace halvoro::jsonw {
namespace {

template <typename F>
std::string text(F v, const NumberForm& form) {
  std::string out;
  appendShortest(v, form, &out);
  return out;
}

// The switch to exponent form sits exactly at the bounds, in the value's own
// type, and the exponent keeps or drops its leading zero as asked.
TEST(NumberTextTest, BoundsAndExponents) {
  const NumberForm narrow = {.plain_from = -4, .plain_below = 6};
  const NumberForm wide = {
      .plain_from = -6, .plain_below = 21, .short_negative_exponent = true};
  EXPECT_EQ(text(0.0, narrow), "0");
  EXPECT_EQ(text(-0.0, narrow), "-0");
  EXPECT_EQ(text(999999.0, narrow), "999999");
  EXPECT_EQ(text(1e6, narrow), "1e+06");
  EXPECT_EQ(text(0.0001, narrow), "0.0001");
  EXPECT_EQ(text(0.00001234, narrow), "1.234e-05");
  EXPECT_EQ(text(-2.5, narrow), "-2.5");
  EXPECT_EQ(text(1e100, narrow), "1e+100");
  EXPECT_EQ(text(1e20, wide), "100000000000000000000");
  EXPECT_EQ(text(1e20f, wide), "100000000000000000000");
  EXPECT_EQ(text(1e21, wide), "1e+21");
  EXPECT_EQ(text(1e-6f, wide), "0.000001");
  EXPECT_EQ(text(-1.5e-7, wide), "-1.5e-7");
  EXPECT_EQ(text(1e-100, wide), "1e-100");
  EXPECT_EQ(text(0.1f, wide), "0.1");
}

}  // namespace
}  // namespace halvoro::jsonw
