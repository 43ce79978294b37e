/*
 * Checks the schema text as clients would read it, by generating it from compiled test records and
 * parsing it back as JSON. The record tests go through schemaOf() and compare chosen parts of the
 * parsed result, while the string-map test compares the raw text byte for byte. JSON is held in
 * nlohmann's ordered form, which keeps members as written, so field order can be checked too.
 */
#include "internal/pbjson/schema.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "testdata/render_test.pb.h"

namespace halvoro::pbjson {
namespace {

using Json = nlohmann::ordered_json;

Json schemaOf(const google::protobuf::Descriptor& d) {
  std::string text;
  AppendSchema(d, &text);
  // With exceptions off, malformed text yields a discarded value instead of a throw, so the
  // expectation below can print the text that failed.
  Json schema = Json::parse(text, nullptr, false);
  EXPECT_FALSE(schema.is_discarded()) << text;
  return schema;
}

// Each kind of field as the JSON writer writes it; fields in declaration
// order, none required.
TEST(SchemaTest, DescribesEveryKindOfField) {
  const Json s = schemaOf(*test::Sample::descriptor());
  EXPECT_EQ(s["type"], "object");
  EXPECT_FALSE(s.contains("required"));
  EXPECT_FALSE(s.contains("additionalProperties"));
  const Json& p = s["properties"];
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"name", R"({"type":"string"})"},
      {"big", R"({"type":"integer"})"},
      {"u64", R"({"type":"integer","minimum":0})"},
      {"sf64", R"({"type":"integer"})"},
      {"ratio", R"({"type":"number"})"},
      {"precise", R"({"type":"number"})"},
      {"flag", R"({"type":"boolean"})"},
      {"blob", R"({"type":"string","contentEncoding":"base64"})"},
      {"color",
       R"({"type":"integer","description":"1 COLOR_RED, 2 COLOR_BLUE; absent: COLOR_NONE"})"},
      {"at",
       R"({"type":"object","properties":{"seconds":{"type":"integer"},"nanos":{"type":"integer"}}})"},
      {"tags", R"({"type":"array","items":{"type":"string"}})"},
      {"blobs",
       R"({"type":"array","items":{"type":"string","contentEncoding":"base64"}})"},
      {"labels",
       R"({"type":"object","additionalProperties":{"type":"string"}})"},
      {"by_number",
       R"({"type":"object","additionalProperties":{"type":"string"}})"},
      // Inner is met three times: once under $defs.
      {"inner", R"({"$ref":"#/$defs/Inner"})"},
      {"inners", R"({"type":"array","items":{"$ref":"#/$defs/Inner"}})"},
      {"by_name",
       R"({"type":"object","additionalProperties":{"$ref":"#/$defs/Inner"}})"},
  };
  for (const auto& [field, want] : kCases) {
    SCOPED_TRACE(field);
    // `p` is const, so operator[] cannot add a missing member: each name in kCases has to be a
    // field of Sample.
    EXPECT_EQ(p[std::string(field)], Json::parse(want));
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : p.items()) names.push_back(name);
  const google::protobuf::Descriptor& d = *test::Sample::descriptor();
  // Stops the test on a mismatch, since the loop below indexes `names` by field number.
  ASSERT_EQ(names.size(), static_cast<size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i)
    EXPECT_EQ(names[i], d.field(i)->name());
  // Only Inner is met more than once; the type of `at` is met once and so stays inline.
  EXPECT_EQ(s["$defs"].size(), 1u);
  EXPECT_EQ(s["$defs"]["Inner"]["properties"].size(), 3u);
}

// A record inside itself refers to the root, or to its entry under $defs.
TEST(SchemaTest, RecursionEndsInReferences) {
  const Json node = schemaOf(*test::Node::descriptor());
  EXPECT_EQ(node["properties"]["children"]["items"],
            Json::parse(R"({"$ref":"#"})"));
  EXPECT_EQ(node["properties"]["branch"]["properties"]["node"],
            Json::parse(R"({"$ref":"#"})"));
  // Node is counted twice or more here, but the root never goes under $defs, and Branch is met
  // just once.
  EXPECT_FALSE(node.contains("$defs"));

  // Starting from Branch swaps the roles: Node is counted once at `node` and twice more at
  // `children`, where it is met inside itself, giving 3 and an entry under $defs. Branch is now
  // the root, so it becomes "#".
  const Json branch = schemaOf(*test::Branch::descriptor());
  EXPECT_EQ(branch["properties"]["node"],
            Json::parse(R"({"$ref":"#/$defs/Node"})"));
  const Json& defined = branch["$defs"]["Node"]["properties"];
  EXPECT_EQ(defined["children"]["items"],
            Json::parse(R"({"$ref":"#/$defs/Node"})"));
  EXPECT_EQ(defined["branch"], Json::parse(R"({"$ref":"#"})"));
}

TEST(SchemaTest, StringMapsRequireTheirKeys) {
  constexpr std::string_view kKeys[] = {"a", "b"};
  std::string text;
  // The list form wraps AppendStringMapSchema(), so this one call covers both functions.
  AppendStringMapListSchema(kKeys, &text);
  EXPECT_EQ(
      text,
      R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a","b"]}})");
}

}  // namespace
}  // namespace halvoro::pbjson
