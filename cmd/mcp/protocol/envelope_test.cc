/*
 * Pins down what a client sees of the protocol layer: base64 decoding with its error texts, the
 * echo of request ids, the decoding of message lines and the reading of cancellations. Apart from
 * the NUL test and a few direct checks, the tests walk tables of input and expected result, and
 * each failure names the input. The largest table runs the two envelope readers on the same line
 * and compares their envelopes, since the quick reader may stand in for the full one only where
 * both agree.
 */
#include "cmd/mcp/protocol/envelope.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/base64.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(DecodeBase64Test, StandardPaddedOnly) {
  // The dereference needs a result that is ok, so these inputs must decode before their bytes can
  // be compared.
  EXPECT_EQ(*decodeBase64("Ym9hcmQ="), "board");
  EXPECT_EQ(*decodeBase64("YWJj"), "abc");
  EXPECT_EQ(*decodeBase64("YQ=="), "a");
  EXPECT_EQ(*decodeBase64(""), "");
  // The expected offset is part of the message. Input that ends too early is reported at its
  // length, so "YWJ" gives 3 and "YQ" gives 2. "Y===" fails at 1, where padding comes after a
  // single character, and "YQ==YQ==" at 4, the first byte after complete padding. "YW-j" fails at
  // 2 because '-' belongs to the URL-safe alphabet, not the standard one.
  const std::pair<std::string, std::string> kBad[] = {
      {"!!", "illegal base64 data at input byte 0"},
      {"YWJ", "illegal base64 data at input byte 3"},
      {"YQ", "illegal base64 data at input byte 2"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},
      {"YW-j", "illegal base64 data at input byte 2"},
  };
  for (const auto& [in, msg] : kBad) {
    absl::StatusOr<std::string> got = decodeBase64(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(std::string(got.status().message()), msg) << in;
  }
}

// Each id is JSON text that goes through the parser and encodeId() before it reaches resultLine().
// The string case parses to a plain '<' and must come out escaped again. The two long integers are
// the ends of the signed and unsigned 64-bit ranges, which would lose digits if they passed
// through a double.
TEST(ResultLineTest, EchoesTheIdWithItsType) {
  const std::pair<std::string, std::string> kCases[] = {
      {R"("a\u003c")", R"({"jsonrpc":"2.0","id":"a\u003c","result":{}})"},
      {"7", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"-9223372036854775808",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {"18446744073709551615",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"7.0", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"1e3", R"({"jsonrpc":"2.0","id":1000,"result":{}})"},
      {"1.5", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
  };
  for (const auto& [id, want] : kCases) {
    EXPECT_EQ(resultLine(encodeId(nlohmann::json::parse(id)), "{}"), want)
        << id;
  }
}

TEST(DecodeEnvelopeTest, ANulByteMakesTheWholeLineMalformed) {
  using namespace std::string_literals;
  // Both halves are complete messages, so a reader that stopped at the NUL would accept the line
  // as request 5. The s suffix makes the left operand a std::string, which lets '\0' be appended
  // as a byte of its own.
  const std::string line = R"({"jsonrpc":"2.0","id":5,"method":"ping"})"s +
                           '\0' + R"({"jsonrpc":"2.0","id":6,"method":"ping"})";
  Envelope env;
  const std::optional<Answer> fault = decodeEnvelope(line, &env);
  // Has to stop the test here, because the checks below dereference the optional.
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(
      fault->line,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // The code is also handed over as a field, beside the line that carries it as text, and the two
  // must agree.
  EXPECT_EQ(fault->facts.error, kParseError);
}

// The reader of the common shape against the full one: which lines it takes
// (the common ones, so that it serves), and that whatever it takes decodes
// exactly as through the whole JSON value.
TEST(DecodeEnvelopeTest, TheCommonShapeDecodesAsTheFullValue) {
  using namespace std::string_literals;
  // The flag says whether decodeCommonEnvelope() takes the line, not whether the line is valid: an
  // id of 7.0 is false here although it can be echoed as 7. Ids of 18 digits are taken and the one
  // of 19 is left to the full reader, even though it would fit 64 bits. An empty method is taken
  // with an id but not without one. Bytes outside ASCII pass inside params and are refused in an
  // id. Brackets and an escaped quote within a params string must not be mistaken for its end.
  const std::pair<std::string, bool> kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})",
       true},
      {" \t{ \"params\" : {\"a\":[1,{\"b\":\"}]\\\"\"}],\"c\":\"\xc3\xa9\"} "
       ",\r\n"
       " \"method\":\"ping\" ,\"id\":\"<a&b>\",\"jsonrpc\":\"2.0\" }\r ",
       true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
      {R"({"method":"notifications/cancelled","params":{"requestId":7},"jsonrpc":"2.0"})",
       true},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping","params":{}})", true},
      // Params built without the parser, and those it reads.
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":[1,-2,true,)"
       R"(false,null,{"b":[]},[[]]],"c":{ "d" : 0 },"e":"x y"}})",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":1,"a":2}})", true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":{"a":1,"a":[]}}})",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":1.5,"b":-0,)"
       R"("c":1e2,"d":12345678901234567890,"e":"é","f":[[[[[[[[[]]]]]]]]]}})",
       true},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":tru}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":nulll}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":[1 2]}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":01}})", false},
      {R"({"jsonrpc":"2.0","id":-12,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":123456789012345678,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":-123456789012345678,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":"","method":""})", true},
      // Ids whose echo is not their spelling, or that are no ids at all.
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":01,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1234567890123456789,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":-,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":"a\u0041","method":"ping"})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\",\"method\":\"ping\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"ping\"}", false},
      // Keys: escaped, repeated, unknown, missing.
      {R"({"jsonrpc":"2.0","\u0069d":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","error":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":0})", false},
      {R"({"jsonrpc":"2.0","id":1})", false},
      {R"({"id":1,"method":"ping"})", false},
      {R"({})", false},
      {"", false},
      // Version, method and params of another kind.
      {R"({"jsonrpc":"2.1","id":1,"method":"ping"})", false},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":null})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools\/call"})", false},
      {R"({"jsonrpc":"2.0","method":""})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", false},
      {R"({"jsonrpc":"2.0","method":"n","params":"x"})", false},
      // Malformed JSON, inside params or around the object.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"a\":"
       "\"\xff\"}}",
       false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"a\":"
       "\"\xed\xa0\x80\"}}",
       false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[}]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":"\"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", false},
      {R"({"jsonrpc":"2.0" "id":1,"method":"ping"})", false},
      {"\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", false},
      {"\f{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", false},
  };
  for (const auto& [line, common] : kCases) {
    SCOPED_TRACE(line);
    // Fresh for every line, so that nothing decoded from an earlier line can make a comparison
    // pass.
    Envelope fast, full;
    // Kept for later instead of checked at once: a line the common reader refuses may be either a
    // good message or a fault, so only the lines it takes settle what this must be.
    const bool fault = decodeFullEnvelope(line, &full).has_value();
    ASSERT_EQ(decodeCommonEnvelope(line, &fast), common);
    if (!common) {
      // Left alone, for the full reader to fill.
      EXPECT_EQ(fast.id, "null");
      // Still the default values, which shows that a refusal halfway through a line, as at a
      // repeated key after a good id, has written neither id nor params.
      EXPECT_TRUE(fast.params.is_null());
      continue;
    }
    // If the full reader found fault with a line the common one takes, the client would get an
    // answer where an error is due.
    EXPECT_FALSE(fault);
    EXPECT_EQ(fast.id, full.id);
    EXPECT_EQ(fast.method, full.method);
    // Compared as text because JSON values of different number kinds can be equal: 1 == 1.0 holds,
    // yet they print differently. The dump also shows which value won for a repeated key such as
    // {"a":1,"a":2}.
    EXPECT_EQ(fast.params.dump(), full.params.dump());
    EXPECT_EQ(fast.is_notification, full.is_notification);
    EXPECT_EQ(fast.is_response, full.is_response);
  }
}

// A cancellation finds its request by comparing encoded ids, so the form matters: 7 and 7.0 both
// give 7, while the string "7" keeps its quotes and stays a different request. A requestId that is
// null or an array names nothing, as does a missing one.
TEST(CancelledRequestIdTest, NamesTheIdAsAnswersEchoIt) {
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})",
       "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7.0,"reason":"x"}})",
       "7"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})",
       R"("7")"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":null}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7]}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":7}})",
       std::nullopt},
      // A request of that name is no notification.
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":7}})",
       std::nullopt},
  };
  for (const auto& [line, want] : kCases) {
    Envelope env;
    // Each line must be a usable message first; otherwise an expected nullopt could come from an
    // envelope that was never filled.
    ASSERT_EQ(decodeEnvelope(line, &env), std::nullopt) << line;
    EXPECT_EQ(cancelledRequestId(env), want) << line;
  }
}
}  // namespace
}  // namespace halvoro::mcp
