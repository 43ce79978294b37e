#ifndef HALVORO_CMD_MCP_TRACE_SETTINGS_H_
#define HALVORO_CMD_MCP_TRACE_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvoro::mcp::trace {

enum class Sampler {
  kAlwaysOn,
  kAlwaysOff,
  kRatio,
  kParentAlwaysOn,
  kParentAlwaysOff,
  kParentRatio,
};

// An OTLP/HTTP endpoint taken apart.
struct Endpoint {
  std::string url = {};  // as configured, for log lines
  bool tls = false;
  std::string host = {};  // an IPv6 literal without its brackets
  std::string port = {};
  std::string target = {};  // path and query, at least "/"
};

// How traces are made and sent, from the standard OTEL_ variables.
struct TraceSettings {
  Endpoint endpoint = {};
  bool json = false;  // http/json rather than http/protobuf
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The resource: service.name first, then OTEL_RESOURCE_ATTRIBUTES.
  std::vector<std::pair<std::string, std::string>> resource = {};
  Sampler sampler = Sampler::kParentAlwaysOn;
  double ratio = 1.0;
  std::chrono::milliseconds timeout{10000};  // one export
  std::chrono::milliseconds delay{5000};     // between exports
  size_t queue = 2048;                       // spans held at most
  size_t batch = 512;                        // spans per export at most
};

// The settings and what was wrong with them.
struct TraceSetup {
  // nullopt: traces are off (no endpoint, OTEL_SDK_DISABLED,
  // OTEL_TRACES_EXPORTER=none, or an endpoint that is not a URL).
  std::optional<TraceSettings> settings = std::nullopt;
  // One line for each variable whose value was ignored (its default is
  // used), without the line feed. Never holds a header's value.
  std::vector<std::string> warnings = {};
};

inline constexpr char kDefaultServiceName[] = "halvoro-mcp";

// Reads the variables through `env` (null for an unset one): the OTLP
// endpoint (OTEL_EXPORTER_OTLP_TRACES_ENDPOINT as given, or
// OTEL_EXPORTER_OTLP_ENDPOINT with /v1/traces added), protocol, headers
// and timeout (each with its _TRACES_ form first), the service name and
// resource attributes, the sampler and its argument, OTEL_SDK_DISABLED,
// OTEL_TRACES_EXPORTER and the batch settings OTEL_BSP_SCHEDULE_DELAY,
// OTEL_BSP_MAX_QUEUE_SIZE and OTEL_BSP_MAX_EXPORT_BATCH_SIZE.
TraceSetup TraceSettingsFrom(
    const std::function<const char*(const char*)>& env);

// Accepts http:// and https:// URLs with a host, optional port, path and
// query.
std::optional<Endpoint> ParseEndpoint(std::string url);

}  // namespace halvoro::mcp::trace

#endif  // HALVORO_CMD_MCP_TRACE_SETTINGS_H_
