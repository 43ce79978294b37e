/*
 * Runs the header checks on real bodies: each is parsed by decodeEnvelope() and its era found by
 * checkEra(), so the tests also depend on those two. A table walks through accepted and refused
 * combinations, a second test pins which error wins when several apply, and a third covers the
 * decoding of single values.
 */
#include "cmd/mcp/http/mcp_headers.h"

#include "cmd/mcp/protocol/answers.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// Its _meta names a version, which puts it on the 2026 path; Mcp-Name must then equal params.name,
// here "status".
constexpr char kModernCall[] =
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"status",)"
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
constexpr char kLegacyList[] =
    R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})";

// One row of the table. The era is compared only for accepted rows, so refused ones leave it at
// its default even when their body is modern.
struct Case {
  const char* name;
  const char* body;
  McpHeaders headers;
  int code;  // 0: accepted
  Era era = Era::kLegacy;
};

TEST(McpHeadersTest, Ladder) {
  using std::nullopt;
  // Headers are given by position: version, method, name, repeated. Each refused row with a modern
  // body differs from the plain accepted one in a single header or flag, so its code can come only
  // from that.
  const Case cases[] = {
      {"legacy, no headers", kLegacyList, {}, 0},
      {"legacy, supported version", kLegacyList, {"2025-06-18"}, 0},
      {"legacy, unknown version", kLegacyList, {"1999-01-01"}, -32000},
      {"legacy body, 2026 header", kLegacyList, {"2026-07-28"}, kInvalidParams},
      {"modern, all headers",
       kModernCall,
       {"2026-07-28", "tools/call", "status"},
       0,
       Era::kModern},
      {"modern, blanks around values",
       kModernCall,
       {" 2026-07-28 ", " tools/call", "  status  "},
       0,
       Era::kModern},
      {"modern, Base64 name",
       kModernCall,
       {"2026-07-28", "tools/call", "=?base64?c3RhdHVz?="},
       0,
       Era::kModern},
      {"modern, version header missing",
       kModernCall,
       {nullopt, "tools/call", "status"},
       kHeaderMismatch},
      {"modern, version header differs",
       kModernCall,
       {"2025-11-25", "tools/call", "status"},
       kHeaderMismatch},
      {"modern, method missing",
       kModernCall,
       {"2026-07-28", nullopt, "status"},
       kHeaderMismatch},
      {"modern, method in other case",
       kModernCall,
       {"2026-07-28", "TOOLS/CALL", "status"},
       kHeaderMismatch},
      {"modern, name missing",
       kModernCall,
       {"2026-07-28", "tools/call", nullopt},
       kHeaderMismatch},
      {"modern, name differs",
       kModernCall,
       {"2026-07-28", "tools/call", "other"},
       kHeaderMismatch},
      {"modern, Base64 bad",
       kModernCall,
       {"2026-07-28", "tools/call", "=?base64?c3Rh!!dHVz?="},
       kHeaderMismatch},
      {"modern, header repeated",
       kModernCall,
       {"2026-07-28", "tools/call", "status", true},
       kHeaderMismatch},
  };
  for (const Case& c : cases) {
    Envelope env;
    ASSERT_EQ(decodeEnvelope(c.body, &env), std::nullopt) << c.name;
    const EraCheck era = checkEra(env);
    std::optional<HttpFault> fault = checkMcpHeaders(env, c.headers, era);
    if (c.code == 0) {
      // The message reads fault only when the expectation fails, and then it holds a value.
      EXPECT_EQ(fault, std::nullopt) << c.name << ": " << fault->body.line;
      EXPECT_EQ(era.era, c.era) << c.name;
      continue;
    }
    // Must stop here on failure, since the next lines dereference fault.
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(fault->status, 400u) << c.name;
    EXPECT_EQ(fault->body.facts.error, c.code)
        << c.name << ": " << fault->body.line;
  }
}

TEST(McpHeadersTest, VersionMismatchComesBeforeUnsupportedVersion) {
  // The body names a version nobody serves while the header names ours:
  // the two disagree, which is what is reported.
  std::string body = kModernCall;
  // Swaps the 10 characters of the date for a version of 8; the rest of the body stays the same.
  body.replace(body.find("2026-07-28"), 10, "v999.0.0");
  Envelope env;
  ASSERT_EQ(decodeEnvelope(body, &env), std::nullopt);
  const EraCheck era = checkEra(env);
  std::optional<HttpFault> fault =
      checkMcpHeaders(env, {"2026-07-28", "tools/call", "status"}, era);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->body.facts.error, kHeaderMismatch);
  // Both name it: the era's own refusal, with the versions served.
  fault = checkMcpHeaders(env, {"v999.0.0", "tools/call", "status"}, era);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->body.facts.error, kUnsupportedProtocolVersion);
  EXPECT_NE(fault->body.line.find(R"("requested":"v999.0.0")"),
            std::string::npos);
}

TEST(McpHeadersTest, HeaderValue) {
  EXPECT_EQ(headerValue("  plain "), "plain");
  EXPECT_EQ(headerValue("=?base64?SGVsbG8=?="), "Hello");
  // The same text without its "=" padding is refused, not decoded leniently.
  EXPECT_EQ(headerValue("=?base64?SGVsbG8?="), std::nullopt);
  EXPECT_EQ(headerValue("=?base64?SGVs!!!bG8=?="), std::nullopt);
  // With only one of the two markers the value is plain text and comes back unchanged.
  EXPECT_EQ(headerValue("=?base64?SGVsbG8="), "=?base64?SGVsbG8=");
  EXPECT_EQ(headerValue("SGVsbG8=?="), "SGVsbG8=?=");
}

}  // namespace
}  // namespace halvoro::mcp
