/*
 * Runs a table of inputs and expected texts through Quote, and so through AppendQuoted. The rows
 * go from plain text and short escapes to multi-byte characters, printable or not, and end with
 * malformed UTF-8, where each bad byte is expected as its own \xNN.
 */
#include "internal/config/quote.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace halvoro::config {
namespace {

TEST(QuoteTest, EscapesLikeGoQuote) {
  // The row that starts with a NUL byte gives its length, 3, because a view made from the bare
  // literal would stop at that NUL and be empty.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", R"("")"},
      {"/etc/ssl/ca.pem", R"("/etc/ssl/ca.pem")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"it's <ok> & 'fine'", R"("it's <ok> & 'fine'")"},
      {"h\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\xc2\x85|\xc2\xa0|\xc2\xad", R"("\u0085|\u00a0|\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", R"("\u200b\u2028\ufeff")"},
      {"\xee\x80\x80|\xef\xbf\xbe", R"("\ue000|\ufffe")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut inside a character
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : kCases) {
    EXPECT_EQ(Quote(in), want)
        << "input: " << testing::PrintToString(std::string(in));
  }
}

}  // namespace
}  // namespace halvoro::config
