// The instructions name every key and code the task encodings write.
#include "cmd/mcp/tools/instructions.h"

#include <string>

#include "gtest/gtest.h"
#include "internal/ufnpb/ufnpb.h"

namespace halvoro::mcp {
namespace {

bool mentions(std::string_view text) {
  return kInstructions.find(text) != std::string_view::npos;
}

TEST(InstructionsTest, NameEveryCodeAndRowKey) {
  for (const auto* dict : {&ufnpb::kStatusCodes, &ufnpb::kTypeCodes}) {
    for (const auto& [word, code] : *dict) {
      if (word == "canceled") continue;  // the other spelling of cancelled
      EXPECT_TRUE(mentions(std::string(code) + " " + std::string(word)))
          << code << " " << word;
    }
  }
  for (const ufn::ColumnSpec& column : ufnpb::kTaskColumns) {
    EXPECT_TRUE(mentions(" " + std::string(column.key) + " ")) << column.key;
    if (!column.default_value.empty()) {
      EXPECT_TRUE(mentions("(absent: " + std::string(column.default_value)))
          << column.key;
    }
  }
  // A host hands the text to the model as it is: plain lines, no markup.
  EXPECT_LT(kInstructions.size(), 1200u);
  EXPECT_EQ(kInstructions.find('\t'), std::string_view::npos);
  EXPECT_FALSE(kInstructions.ends_with('\n'));
}

}  // namespace
}  // namespace halvoro::mcp
