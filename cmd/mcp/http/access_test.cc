/*
 * Tests the Origin and Host checks and the bearer token parser by comparing sample values with the
 * expected results; no server is needed.
 */
#include "cmd/mcp/http/access.h"

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(AccessTest, LoopbackBoundAcceptsOnlyLoopbackAndListed) {
  // The trailing slash of the listed origin and the path of the public URL must both be gone
  // before comparing, or the two origins accepted below without them would fail.
  HttpSettings settings{.public_url = "https://mcp.example.com/mcp",
                        .allowed_origins = {"https://app.example.org/"},
                        .allowed_hosts = {"internal.example", "gw:8443"}};
  const Access access(settings, /*loopback_bound=*/true);
  struct Case {
    const char* value;
    bool origin_ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://localhost:3000", true},
           {"http://127.0.0.1", true},
           {"https://[::1]:8443", true},
           {"HTTP://LOCALHOST", true},
           {"https://app.example.org", true},
           {"https://mcp.example.com", true},
           {"http://evil.example.com", false},
           {"http://localhost.evil.com", false},
           {"http://127.0.0.1.evil.com", false},
           {"http://user@localhost", false},
           {"null", false},
           {"", false},
       }) {
    EXPECT_EQ(access.originAllowed(c.value), c.origin_ok) << c.value;
  }
  // `origin_ok` holds the expected Host result here. "gw:8444" fails because its entry names port
  // 8443, while "internal.example" is listed without a port and so takes 1234.
  for (const Case& c : std::initializer_list<Case>{
           {"localhost:8080", true},
           {"127.0.0.1", true},
           {"127.1.2.3:9", true},
           {"[::1]:8080", true},
           {"internal.example:1234", true},
           {"gw:8443", true},
           {"gw:8444", false},
           {"mcp.example.com", true},
           {"evil.example.com", false},
           {"127.0.0.256", false},
           {"localhost.evil.com:80", false},
       }) {
    EXPECT_EQ(access.hostAllowed(c.value), c.origin_ok) << c.value;
  }
}

TEST(AccessTest, HostUncheckedWhenBoundElsewhereWithoutList) {
  // With neither a loopback bind nor listed hosts the Host check is off, yet Origin is still
  // checked. One listed host turns the Host check on, even with the bind elsewhere.
  const Access open(HttpSettings{}, /*loopback_bound=*/false);
  EXPECT_TRUE(open.hostAllowed("mcp.internal:8080"));
  EXPECT_FALSE(open.originAllowed("https://evil.example.com"));
  const Access listed(HttpSettings{.allowed_hosts = {"mcp.internal"}}, false);
  EXPECT_TRUE(listed.hostAllowed("mcp.internal:8080"));
  EXPECT_FALSE(listed.hostAllowed("evil.example.com"));
}

TEST(AccessTest, BearerToken) {
  EXPECT_EQ(bearerToken("Bearer abc.def-1"), "abc.def-1");
  EXPECT_EQ(bearerToken("bearer   tok=="), "tok==");
  EXPECT_EQ(bearerToken("BEARER x"), "x");
  EXPECT_EQ(bearerToken("Basic dXNlcjpwYXNz"), std::nullopt);
  EXPECT_EQ(bearerToken("Bearer"), std::nullopt);
  EXPECT_EQ(bearerToken("Bearer "), std::nullopt);
  EXPECT_EQ(bearerToken("Bearer two words"), std::nullopt);
  EXPECT_EQ(bearerToken("Bearer t\x01"), std::nullopt);
  // The first byte past ASCII (0xc3) is what gets this token refused, whether char is signed or
  // not.
  EXPECT_EQ(bearerToken("Bearer t\xc3\xa9"), std::nullopt);
}

}  // namespace
}  // namespace halvoro::mcp
