/*
 * Checks the exact bytes that Builder, escapeValue, ShortID and Row produce. A Builder case is a
 * function run on a fresh Builder; a Row case is a list of values run against one shared column
 * template. The table loops put the case name or the input into the failure message, so a new case
 * needs only a new entry. Row cases go through both Row and AppendRow, which must agree.
 */
#include "internal/ufn/builder.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::ufn {
namespace {

TEST(BuilderTest, WritesItemsGroupsAndProse) {
  struct Case {
    std::string_view name;
    std::function<void(Builder&)> ops;
    std::string_view want;
  };
  const Case kCases[] = {
      {"field in group",
       [](Builder& b) { b.Open("t").Field("i", "42").Close(); }, "t;i:42;/"},
      {"empty value vanishes",
       [](Builder& b) { b.Open("t").Field("i", "42").Field("n", "").Close(); },
       "t;i:42;/"},
      {"one separator around an empty field",
       [](Builder& b) { b.Field("a", "1").Field("x", "").Field("b", "2"); },
       "a:1;b:2"},
      {"zero is not empty", [](Builder& b) { b.Field("n", "0"); }, "n:0"},
      {"nested groups and prose",
       [](Builder& b) {
         // Close and Prose return nothing, so they end a chain and stand as statements of their
         // own. The first Close ends lb and the second ends t, which gives the two "/" items
         // before the trailer.
         b.Open("t").Field("a", "x").Open("lb").Field("l", "p").Field("l", "q");
         b.Close();
         b.Close();
         b.Prose("note");
       },
       "t;a:x;lb;l:p;l:q;/;/ ::: note"},
      {"group left open", [](Builder& b) { b.Open("t").Field("a", "1"); },
       "t;a:1;/"},
      {"three groups left open, before the prose",
       [](Builder& b) {
         // Three groups are still open when the text is finished, so three "/" items are added,
         // and they come before the prose although Prose was called first.
         b.Open("a").Open("b").Open("c");
         b.Prose("p");
       },
       "a;b;c;/;/;/ ::: p"},
      {"group without fields",
       [](Builder& b) {
         b.Open("t").Open("lb");
         b.Close();
         b.Close();
       },
       "t;lb;/;/"},
      {"close with no group open",
       [](Builder& b) {
         b.Field("a", "1");
         b.Close();
       },
       "a:1"},
      {"close on an empty builder", [](Builder& b) { b.Close(); }, ""},
      {"prose only", [](Builder& b) { b.Prose("hello"); }, " ::: hello"},
      {"prose is not escaped",
       [](Builder& b) { b.Field("a", "1").Prose("x;/y\n\\"); },
       "a:1 ::: x;/y\n\\"},
      {"empty prose means no trailer",
       [](Builder& b) { b.Field("a", "1").Prose(""); }, "a:1"},
      {"nothing", [](Builder&) {}, ""},
      {"escaped field", [](Builder& b) { b.Field("ti", "/a;b\\c/d"); },
       "ti:\\/a\\;b\\\\c/d"},
      {"line feed kept", [](Builder& b) { b.Field("d", "a\nb:c"); },
       "d:a\nb:c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.ops(b);
    EXPECT_EQ(b.String(), c.want);
    EXPECT_EQ(b.String(), c.want)
        << "String() must leave the written items alone";
    // The rvalue String() may take the builder's buffer, so it has to be the last call on b.
    EXPECT_EQ(std::move(b).String(), c.want);
  }
}

TEST(EscapeValueTest, EscapesBackslashSemicolonAndLeadingSlash) {
  // Only a leading slash is escaped: "//" becomes "\//" and "a/" stays as it is. In the mixed case
  // 8 input bytes grow to 11, one more each for the first slash, the semicolon and the backslash.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"/", "\\/"},
      {"a/", "a/"},
      {"//", "\\//"},
      {"\\", "\\\\"},
      {";;", "\\;\\;"},
      {"/a;b\\c/d", "\\/a\\;b\\\\c/d"},
      {"k:v\r\n\t\x01", "k:v\r\n\t\x01"},
      {"h\xc3\xa9;", "h\xc3\xa9\\;"},
  };
  for (const auto& [in, want] : kCases) {
    EXPECT_EQ(escapeValue(in), want)
        << "input: " << testing::PrintToString(std::string(in));
  }
}

TEST(ShortIDTest, CutsBytes) {
  EXPECT_EQ(ShortID("0a1b2c3d4e5f", 8), "0a1b2c3d");
  // A text of exactly n bytes is not longer than n, so it comes back whole.
  EXPECT_EQ(ShortID("0a1b2c3d", 8), "0a1b2c3d");
  EXPECT_EQ(ShortID("abc", 8), "abc");
  EXPECT_EQ(ShortID("abc", 0), "abc");
  EXPECT_EQ(ShortID("abc", -1), "abc");
  EXPECT_EQ(ShortID("abcdefg\xc3\xa9", 8),
            "abcdefg\xc3");  // inside a character
}

TEST(RowTest, SkipsCutsAndCodes) {
  // The columns keep a pointer to this map, so it must outlive each Row call below.
  const CodeMap types = {{"feature", "f"}, {"docs", "d"}};
  const std::vector<ColumnSpec> columns = {
      {.key = "i", .max_len = 8},
      {.key = "y", .dict = &types, .default_value = "feature"},
      {.key = "p", .default_value = "3"},
  };
  struct Case {
    std::string_view name;
    std::vector<std::string_view> values;
    std::string_view prose;
    std::string_view want;
  };
  // The cut counts bytes before escaping: of a slash and nine semicolons the first 8 bytes remain,
  // and each gains a backslash, so 16 bytes follow "i:".
  const Case kCases[] = {
      {"worked example",
       {"0a1b2c3d4e5f", "docs", "3"},
       "Fix it",
       "i:0a1b2c3d;y:d ::: Fix it"},
      {"default dropped though the column has a dictionary",
       {"x", "feature", "2"},
       "",
       "i:x;p:2"},
      {"word not in the dictionary", {"x", "task", "0"}, "", "i:x;y:task;p:0"},
      {"every column skipped, no prose", {"", "feature", "3"}, "", ""},
      {"every column skipped, with prose", {"", "", ""}, "t", " ::: t"},
      {"fewer values than columns", {"abc"}, "", "i:abc"},
      {"more values than columns",
       {"a", "b", "c", "d", "e"},
       "",
       "i:a;y:b;p:c"},
      {"escaped after the cut",
       {"/;;;;;;;;;", "", ""},
       "",
       "i:\\/\\;\\;\\;\\;\\;\\;\\;"},
      {"cut inside a character",
       {"abcdefg\xc3\xa9", "", ""},
       "",
       "i:abcdefg\xc3"},
      {"line feed in a value spans two lines",
       {"a\nb", "", ""},
       "t",
       "i:a\nb ::: t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Row(columns, c.values, c.prose), c.want);
    // Text already in the buffer must survive, which tells appending from replacing.
    std::string appended = "x\n";
    AppendRow(columns, c.values, c.prose, &appended);
    EXPECT_EQ(appended, "x\n" + std::string(c.want));
  }
}

TEST(RowTest, DefaultComparedBeforeTheCut) {
  // The cut form equals the default but the full value does not: written.
  const std::vector<ColumnSpec> columns = {
      {.key = "s", .default_value = "ab", .max_len = 2}};
  const std::vector<std::string_view> values = {"abc"};
  // If the cut came first, "ab" would equal the default and the row would be empty.
  EXPECT_EQ(Row(columns, values, ""), "s:ab");
}

}  // namespace
}  // namespace halvoro::ufn
