#include "internal/jsonw/json_writer.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace halvoro::jsonw {
namespace {

TEST(AppendStringTest, EscapesExactly) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"h\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},          // cut inside a character
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // each invalid byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : kCases) {
    std::string got;
    AppendString(in, &got);
    EXPECT_EQ(got, want) << "input: "
                         << testing::PrintToString(std::string(in));
  }
}

// Long inputs go through a word-at-a-time path: every escape must still be
// found wherever it stands relative to the word boundaries.
TEST(AppendStringTest, EscapesAtEveryOffset) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
  };
  for (const auto& [in, escaped] : kCases) {
    for (size_t before = 0; before < 20; ++before) {
      const std::string pad_before(before, 'a'), pad_after(19 - before, 'z');
      std::string got;
      AppendString(pad_before + std::string(in) + pad_after, &got);
      EXPECT_EQ(got,
                "\"" + pad_before + std::string(escaped) + pad_after + "\"")
          << "input " << testing::PrintToString(std::string(in)) << " after "
          << before;
    }
  }
}

// The nested form is the plain form escaped once more, and the body is the
// plain form between its quotes, for every kind of escape.
TEST(AppendStringTest, NestedAndBodyFormsFollowThePlainForm) {
  const std::string_view kInputs[] = {
      "",
      "plain",
      "q\"b\\",
      "\n\r\t\b\f",
      std::string_view("\x00\x1f", 2),
      "\x7f",
      "a<b>&c",
      "\xe2\x80\xa8|\xe2\x80\xa9",
      "h\xc3\xa9 \xf0\x9f\x98\x80",
      "\xff",
      "a\xc3",
      "\xed\xa0\x80",
      "\\u0041 and a longer run of plain text \" around the word steps"};
  for (std::string_view in : kInputs) {
    std::string plain, twice, nested, body;
    AppendString(in, &plain);
    AppendString(plain, &twice);
    AppendNestedString(in, &nested);
    AppendStringBody(in, &body);
    EXPECT_EQ(nested, twice.substr(1, twice.size() - 2))
        << "input: " << testing::PrintToString(std::string(in));
    EXPECT_EQ(body, plain.substr(1, plain.size() - 2))
        << "input: " << testing::PrintToString(std::string(in));
  }
}

TEST(AppendIntTest, Extremes) {
  std::string got;
  AppendInt(INT64_MIN, &got);
  got.push_back(' ');
  AppendUint(UINT64_MAX, &got);
  EXPECT_EQ(got, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace halvoro::jsonw
