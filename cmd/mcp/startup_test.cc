#include "cmd/mcp/startup.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> kCases[] = {
      {"tok\n", "tok"},
      {" \t\r\n\v\f tok \r\n", "tok"},
      {"a b\tc", "a b\tc"},                             // inner space stays
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},               // no-break space, ideographic space
      {"\xe2\x80\xa8tok\xc2\x85", "tok"},               // line separator, next line
      {"\xe2\x80\x8btok", "\xe2\x80\x8btok"},           // zero width space is not white space
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(ReadTokenTest, ReadsTrimmedOrNothing) {
  const std::string path = testing::TempDir() + "/halvoro-token-test";
  {
    std::ofstream(path) << "  abc def\n";
  }
  EXPECT_EQ(readToken(path.c_str()), "abc def");
  {
    std::ofstream(path) << " \n\t";
  }
  EXPECT_EQ(readToken(path.c_str()), "");
  std::remove(path.c_str());
  EXPECT_EQ(readToken(path.c_str()), "");                      // missing
  EXPECT_EQ(readToken(testing::TempDir().c_str()), "");        // a directory
}

}  // namespace
}  // namespace halvoro::mcp
