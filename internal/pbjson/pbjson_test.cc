/*
 * Compares the text written by AppendJson, AppendStringMap and AppendStringMapList with exact
 * expected strings, so order, spacing and escapes all count. Most message cases are rows of
 * text-format input and wanted JSON, which go through parse and render inside expectCases. Tests
 * that need the returned status or a buffer already holding text call AppendJson themselves. The
 * longer Base64 inputs are built in code and checked with a separate simple encoder or decoder, so
 * the tested tables do not vouch for themselves.
 */
#include "internal/pbjson/pbjson.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "internal/testutil/text_format.h"
#include "nlohmann/json.hpp"
#include "testdata/render_test.pb.h"

namespace halvoro::pbjson {
namespace {

using test::Sample;

Sample parse(std::string_view text) { return testutil::parse<Sample>(text); }

// Uses EXPECT because gtest's ASSERT macros need a void function. After an error the result is the
// empty string, since AppendJson cuts the buffer back to its starting length.
std::string render(const google::protobuf::Message& msg) {
  std::string got;
  const absl::Status s = AppendJson(msg, &got);
  EXPECT_TRUE(s.ok()) << s;
  return got;
}

// The views point at string literals, which outlive the test. Escapes such as \000 sit in raw
// literals, so the text-format parser makes the byte; a real NUL in the literal would end the view
// early.
struct Case {
  std::string_view text;  // Sample in text format
  std::string_view want;
};

void expectCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // The rows share this one assertion, so the printed input is what tells a failing row apart.
    EXPECT_EQ(render(parse(c.text)), c.want) << "input: " << c.text;
  }
}

// The row with small, late and name shows that neither input order nor the alphabet decides the
// output order. A -0 is left out because it compares equal to 0, while `inner {}` stays because
// messages are tested for presence.
TEST(PbJsonTest, FieldsInDeclarationOrderZeroValuesLeftOut) {
  expectCases({
      {"", "{}"},
      {R"(name: "a<b>&c")", R"({"name":"a\u003cb\u003e\u0026c"})"},
      {R"(small: 1 late: "z" name: "a")",
       R"({"name":"a","late":"z","small":1})"},
      {R"(name: "" big: 0 small: 0 flag: false ratio: 0 precise: 0 color: COLOR_NONE)",
       "{}"},
      {"ratio: -0 precise: -0", "{}"},
      {"maybe: 0", "{}"},  // a present optional zero is still a zero value
      {"maybe: -3", R"({"maybe":-3})"},
      {"flag: true", R"({"flag":true})"},
      {"color: COLOR_BLUE", R"({"color":2})"},
      {"inner {}", R"({"inner":{}})"},
      {R"(inner { name: "n" count: -1 })",
       R"({"inner":{"name":"n","count":-1}})"},
  });
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
// would change its last digit. The other large values are the limits of their integer types.
TEST(PbJsonTest, IntegersAreUnquotedNumbers) {
  expectCases({
      {"big: -9007199254740993", R"({"big":-9007199254740993})"},
      {"big: -9223372036854775808", R"({"big":-9223372036854775808})"},
      {"small: -2147483648 u32: 4294967295",
       R"({"small":-2147483648,"u32":4294967295})"},
      {"u64: 18446744073709551615", R"({"u64":18446744073709551615})"},
      {"s32: -5 s64: -6 f32: 7 f64: 8 sf32: -9 sf64: -10",
       R"({"s32":-5,"s64":-6,"f32":7,"f64":8,"sf32":-9,"sf64":-10})"},
      {"bigs: 0 bigs: -1 bigs: 9007199254740993",
       R"({"bigs":[0,-1,9007199254740993]})"},
  });
}

// For example, 123456789 is stored in a float as 123456792, whose shortest digits are
// 1.2345679e+08: eight digits with the point after nine, so one zero is added to give 123456790.
// The float nearest 1e-6 lies slightly below it, yet its shortest text has exponent -6 and stays
// plain.
TEST(PbJsonTest, FloatsShortestWithExponentOutsidePlainRange) {
  expectCases({
      {"ratio: 0.1", R"({"ratio":0.1})"},
      {"ratio: -2.5", R"({"ratio":-2.5})"},
      {"ratio: 1", R"({"ratio":1})"},
      {"ratio: 123456789", R"({"ratio":123456790})"},
      {"ratio: 16777216", R"({"ratio":16777216})"},
      {"ratio: 0.000001",
       R"({"ratio":0.000001})"},  // float32(1e-6) itself is plain
      {"ratio: 0.0000009", R"({"ratio":9e-7})"},
      {"ratio: 1e-7", R"({"ratio":1e-7})"},
      {"ratio: 1.5e-10", R"({"ratio":1.5e-10})"},
      {"ratio: 1e-45", R"({"ratio":1e-45})"},  // smallest subnormal
      {"ratio: 1e20", R"({"ratio":100000000000000000000})"},
      {"ratio: 1e21", R"({"ratio":1e+21})"},
      {"ratio: -1.25e30", R"({"ratio":-1.25e+30})"},
      {"ratio: 3.4028235e38", R"({"ratio":3.4028235e+38})"},
      {"ratio: 0.00012345", R"({"ratio":0.00012345})"},
      {"ratios: 0 ratios: -0 ratios: 0.5", R"({"ratios":[0,-0,0.5]})"},
      {"precise: 0.1", R"({"precise":0.1})"},
      {"precise: 123456789012345678901",
       R"({"precise":123456789012345680000})"},
      {"precise: 1e21", R"({"precise":1e+21})"},
      {"precise: 1e-7", R"({"precise":1e-7})"},
      {"precise: 5e-324", R"({"precise":5e-324})"},
      {"precise: 1.7976931348623157e308",
       R"({"precise":1.7976931348623157e+308})"},
      {"precises: 1e-100 precises: 0.3", R"({"precises":[1e-100,0.3]})"},
  });
}

// The zero test applies to whole singular fields, so dropping an element here would shift the
// positions of those after it.
TEST(PbJsonTest, ListsKeepEveryElement) {
  expectCases({
      {R"(tags: "" tags: "x")", R"({"tags":["","x"]})"},
      {"flags: false flags: true", R"({"flags":[false,true]})"},
      {"colors: COLOR_NONE colors: COLOR_RED", R"({"colors":[0,1]})"},
      {R"(inners {} inners { name: "n" })", R"({"inners":[{},{"name":"n"}]})"},
      {R"(blobs: "" blobs: "a")", R"({"blobs":["","YQ=="]})"},
  });
}

// The bytes 373 377 276 (octal) split into the values 62, 63, 62, 62, which covers both alphabet
// characters that are not letters or digits.
TEST(PbJsonTest, BytesAreBase64) {
  expectCases({
      {R"(blob: "abc")", R"({"blob":"YWJj"})"},
      {R"(blob: "ab")", R"({"blob":"YWI="})"},
      {R"(blob: "\377")", R"({"blob":"/w=="})"},
      {R"(blob: "\373\377\276")", R"({"blob":"+/++"})"},
      {R"(blob: "\000")", R"({"blob":"AA=="})"},
  });
}

// Every length around the encoder's steps (whole words, vectors of twelve
// and of twenty-four bytes, pieces of 3 KiB), bytes of every value, against
// the plain RFC 4648 definition.
TEST(PbJsonTest, Base64OfEveryLengthAndByte) {
  auto reference = [](std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
      // sign over the higher bits.
      uint32_t v = static_cast<uint8_t>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
      out.push_back(kAlphabet[v >> 18]);
      out.push_back(kAlphabet[(v >> 12) & 63]);
      out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
      out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
    }
    return out;
  };
  std::string bytes;
  // The seed must not be zero, as xorshift would then stay at zero. Being fixed, it gives the same
  // bytes on every run.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 10000; ++i) {  // xorshift: bytes of every value
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x));
  }
  std::vector<size_t> lengths;
  // The encoder's loops start at 28, 16, 8 and 3 remaining bytes, so these lengths cross each
  // threshold and, from 52, take two wide steps.
  for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
  // A piece is 3072 input bytes: 3075 is the first length with a second piece, and 10000 ends in a
  // single leftover byte.
  for (size_t n : {3070, 3071, 3072, 3073, 3074, 3075, 3076, 6143, 6144, 6145,
                   9999, 10000}) {
    lengths.push_back(n);
  }
  for (size_t n : lengths) {
    Sample msg;
    msg.set_blob(bytes.substr(0, n));
    const std::string want =
        n == 0 ? "{}" : R"({"blob":")" + reference(msg.blob()) + "\"}";
    EXPECT_EQ(render(msg), want) << n << " bytes";
  }
}

// As text, "-1" < "10" < "9", though 9 is the smaller number. The key starting with byte 0xC3
// follows "z" because std::string compares bytes as unsigned. Empty map values are still written.
TEST(PbJsonTest, MapsSortedByKeyText) {
  expectCases({
      {R"(labels { key: "b" value: "2" } labels { key: "a" value: "" })",
       R"({"labels":{"a":"","b":"2"}})"},
      {R"(labels { key: "\303\251" value: "e" } labels { key: "z" value: "<" })",
       "{\"labels\":{\"z\":\"\\u003c\",\"\xc3\xa9\":\"e\"}}"},
      {R"(by_number { key: 10 value: "x" } by_number { key: 9 value: "y" }
          by_number { key: -1 value: "z" })",
       R"({"by_number":{"-1":"z","10":"x","9":"y"}})"},
      {R"(by_name { key: "k" value {} } by_name { key: "j" value { count: 2 } })",
       R"({"by_name":{"j":{"count":2},"k":{}}})"},
  });
}

TEST(PbJsonTest, TimestampKeepsNonZeroParts) {
  expectCases({
      {"at {}", R"({"at":{}})"},
      {"at { seconds: 1700000000 }", R"({"at":{"seconds":1700000000}})"},
      {"at { nanos: 5 }", R"({"at":{"nanos":5}})"},
      {"at { seconds: -1 nanos: 999999999 }",
       R"({"at":{"seconds":-1,"nanos":999999999}})"},
  });
}

// NaN is not equal to 0, so it is never dropped as a zero value. Several rows fail after some text
// has been appended, and the check on "prefix" shows that only that text is removed.
TEST(PbJsonTest, NonFiniteFloatsFailAndLeaveTheBufferAlone) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"ratio: nan", "json: unsupported value: NaN"},
      {"ratio: inf", "json: unsupported value: +Inf"},
      {"ratio: -inf", "json: unsupported value: -Inf"},
      {"precise: -inf", "json: unsupported value: -Inf"},
      {"ratios: 1 ratios: nan", "json: unsupported value: NaN"},
      {R"(name: "x" inners {} inners { weight: inf })",
       "json: unsupported value: +Inf"},
      {"by_name { key: \"k\" value { weight: nan } }",
       "json: unsupported value: NaN"},
  };
  for (const auto& [text, message] : kCases) {
    SCOPED_TRACE(text);
    std::string out = "prefix";
    const absl::Status s = AppendJson(parse(text), &out);
    EXPECT_TRUE(absl::IsInvalidArgument(s));
    EXPECT_EQ(std::string(s.message()), message);
    EXPECT_EQ(out, "prefix");
  }
}

TEST(PbJsonTest, AppendsAfterExistingText) {
  std::string out = "[";
  ASSERT_TRUE(AppendJson(parse("small: 1"), &out).ok());
  EXPECT_EQ(out, R"([{"small":1})");
}

TEST(PbJsonTest, LargeBytesRoundTrip) {
  Sample msg;
  // 100003 is one more than a multiple of three, so the text ends in "==". Since 7 is odd, i * 7
  // runs through all 256 byte values.
  std::string blob(100003, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  msg.set_blob(blob);
  const nlohmann::json j = nlohmann::json::parse(render(msg));
  // Decoded here bit by bit, independently of the table-driven encoder.
  const std::string b64 = j.at("blob").get<std::string>();
  ASSERT_EQ(b64.size(), (blob.size() + 2) / 3 * 4);
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    // Old bits may fall off the top of acc: at most 12 are still unread, and the cast to char
    // below keeps just the eight wanted.
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(static_cast<char>(acc >> bits));
    }
  }
  EXPECT_EQ(decoded, blob);
}

TEST(StringMapTest, ObjectsWithSortedKeys) {
  std::string out;
  AppendStringMap(
      {{"name", "ai_fix"}, {"capabilities", "code"}, {"a<", "\xff"}}, &out);
  EXPECT_EQ(out,
            R"({"a\u003c":"\ufffd","capabilities":"code","name":"ai_fix"})");

  // Needed because these functions append to what the buffer holds.
  out.clear();
  AppendStringMapList({{{"b", "1"}, {"a", "2"}}, {}}, &out);
  EXPECT_EQ(out, R"([{"a":"2","b":"1"},{}])");

  out.clear();
  AppendStringMapList({}, &out);
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace halvoro::pbjson
