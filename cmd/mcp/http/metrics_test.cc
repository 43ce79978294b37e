#include "cmd/mcp/http/metrics.h"

#include <string>

#include "cmd/mcp/dispatch/methods.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// Every method of the table counts under its own name, and nothing else
// does: a method added to the table is counted without more ado.
TEST(HttpMetricsTest, EveryMethodOfTheTableCountsByName) {
  const Server server("halvoro", "0");
  HttpMetrics metrics(server);
  for (const Method& m : methods()) metrics.request(m.name, 200);
  metrics.request("weird/method", 200);
  metrics.request("", 400);
  const std::string text = metrics.render();
  for (const Method& m : methods()) {
    const std::string want = "halvoro_mcp_http_requests_total{method=\"" +
                             std::string(m.name) + "\",status=\"200\"} 1\n";
    EXPECT_NE(text.find(want), std::string::npos) << m.name;
  }
  EXPECT_NE(text.find("{method=\"other\",status=\"200\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("{method=\"none\",status=\"400\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("weird"), std::string::npos);
}

}  // namespace
}  // namespace halvoro::mcp
