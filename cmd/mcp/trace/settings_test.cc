/*
 * Checks TraceSettingsFrom from the outside, with a map standing in for the environment. One test
 * covers what turns traces on or off, one a full set of valid variables, and one a set of
 * malformed values that must leave the defaults in place. Warnings are checked by their number and
 * for leaked header values, not for their wording.
 */
#include "cmd/mcp/trace/settings.h"

#include <map>
#include <string>

#include "gtest/gtest.h"

namespace halvoro::mcp::trace {
namespace {

// A name missing from the map reads as unset. The pointers handed out lead into `vars`, which
// outlives the call.
TraceSetup from(const std::map<std::string, std::string>& vars) {
  return TraceSettingsFrom([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(TraceSettingsTest, OffUnlessAnEndpointIsConfigured) {
  // `warnings` tells a deliberate off from a mistake: "none" and "TRUE" turn traces off silently,
  // while an unusable URL does so with one warning. "maybe" warns too but leaves them on.
  struct Case {
    std::map<std::string, std::string> vars;
    bool on;
    size_t warnings;
  } cases[] = {
      {{}, false, 0},
      {{{"OTEL_SERVICE_NAME", "x"}}, false, 0},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}, true, 0},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_SDK_DISABLED", "TRUE"}},
       false,
       0},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_SDK_DISABLED", "maybe"}},
       true,
       1},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_TRACES_EXPORTER", "none"}},
       false,
       0},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://c"}}, false, 1},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://u@c/v1/traces"}},
       false,
       1},
  };
  for (const Case& c : cases) {
    const TraceSetup setup = from(c.vars);
    EXPECT_EQ(setup.settings.has_value(), c.on);
    EXPECT_EQ(setup.warnings.size(), c.warnings);
  }
}

TEST(TraceSettingsTest, ReadsTheStandardVariables) {
  const TraceSetup setup = from({
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4318/base/"},
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=s%20cret, x-team = a"},
      {"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs,env=ci"},
      {"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"},
      {"OTEL_TRACES_SAMPLER_ARG", "0.25"},
      {"OTEL_BSP_SCHEDULE_DELAY", "100"},
  });
  ASSERT_TRUE(setup.settings.has_value());
  EXPECT_TRUE(setup.warnings.empty());
  const TraceSettings& s = *setup.settings;
  EXPECT_TRUE(s.endpoint.tls);
  EXPECT_EQ(s.endpoint.host, "collector");
  EXPECT_EQ(s.endpoint.port, "4318");
  // The base already ends in '/', so no second slash is put before v1/traces.
  EXPECT_EQ(s.endpoint.target, "/base/v1/traces");
  EXPECT_TRUE(s.json);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The escape becomes a blank inside the value, while the plain blanks around "x-team" and "a"
  // are trimmed.
  EXPECT_EQ(s.headers, (Pairs{{"api-key", "s cret"}, {"x-team", "a"}}));
  EXPECT_EQ(s.resource, (Pairs{{"service.name", "from-attrs"}, {"env", "ci"}}));
  EXPECT_EQ(s.sampler, Sampler::kParentRatio);
  EXPECT_DOUBLE_EQ(s.ratio, 0.25);
  EXPECT_EQ(s.delay.count(), 100);
}

TEST(TraceSettingsTest, MalformedValuesWarnOnceEachAndKeepTheirDefaults) {
  // The specific header variable is malformed and so is the general one, but only the specific one
  // is read.
  const TraceSetup setup = from({
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://[::1]:4318/v1/traces"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "not used when the traces one is set"},
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "bad name=hunter2"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20hunter2,broken"},
      {"OTEL_SERVICE_NAME", "svc"},
      {"OTEL_RESOURCE_ATTRIBUTES", "=x"},
      {"OTEL_TRACES_SAMPLER", "xray"},
      {"OTEL_BSP_MAX_QUEUE_SIZE", "-1"},
  });
  ASSERT_TRUE(setup.settings.has_value());
  const TraceSettings& s = *setup.settings;
  EXPECT_EQ(s.endpoint.host, "::1");
  EXPECT_FALSE(s.json);
  EXPECT_TRUE(s.headers.empty());
  // The malformed attribute list is dropped whole, which leaves service.name alone, taken from
  // OTEL_SERVICE_NAME.
  EXPECT_EQ(s.resource.size(), 1u);
  EXPECT_EQ(s.resource[0].second, "svc");
  EXPECT_EQ(s.sampler, Sampler::kParentAlwaysOn);
  EXPECT_EQ(s.queue, 2048u);
  // One each for the protocol, the traces headers, the resource attributes, the sampler and the
  // queue size. The general endpoint and headers are hidden by their traces forms and add none.
  ASSERT_EQ(setup.warnings.size(), 5u);
  for (const std::string& w : setup.warnings) {
    // A header's value may be a credential: never shown.
    EXPECT_EQ(w.find("hunter2"), std::string::npos) << w;
  }
}

}  // namespace
}  // namespace halvoro::mcp::trace
