#include "cmd/mcp/protocol/json_depth.h"

#include <string>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(JsonDepthTest, CountsBracketsOutsideStrings) {
  const struct {
    std::string_view line;
    size_t max;
    bool within;
  } kCases[] = {
      {"", 0, true},
      {"42", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[1,{"b":[]}]})", 4, true},
      {R"({"a":[1,{"b":[]}]})", 3, false},
      {"[][][][]", 1, true},             // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, true},  // brackets in strings
      {R"(["\"[[[["])", 1, true},     // an escaped quote keeps the string open
      {R"(["\\", [[]]])", 2, false},  // an escaped backslash ends it
      {R"(["\\\"[", 1])", 1, true},
      {"]]]][[", 2, true},  // stray closers do not go below zero
      {"[[[", 2, false},    // unclosed still counts
      {"[[[", 3, true},     // as deep as the text is long
      {std::string_view("[\0[\0[", 5), 2, false},  // a NUL is just a byte
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.line) + " max " + std::to_string(c.max));
    EXPECT_EQ(jsonDepthWithin(c.line, c.max), c.within);
  }
}

TEST(JsonDepthTest, MillionLevelsInOnePass) {
  const std::string deep =
      std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_FALSE(jsonDepthWithin(deep, 999'999));
  EXPECT_TRUE(jsonDepthWithin(deep, 1'000'000));
}

}  // namespace
}  // namespace halvoro::mcp
