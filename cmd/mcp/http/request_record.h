#ifndef HALVORO_CMD_MCP_HTTP_REQUEST_RECORD_H_
#define HALVORO_CMD_MCP_HTTP_REQUEST_RECORD_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/http/metrics.h"
#include "cmd/mcp/protocol/answers.h"

namespace halvoro::mcp {

// One request to /mcp as it was answered: what its count and its log line
// are made of. Borrows everything.
struct RequestRecord {
  std::string_view verb;
  const RequestNote& note;
  const HttpAnswer& answer;
  std::chrono::microseconds took;
  size_t bytes_in = 0;
  size_t bytes_out = 0;
};

// "HTTP <status> <verb> /mcp <method> [<tool> ]<ms>ms in=<n> out=<n>", then
// " caller=<subject>" when the caller's token was checked.
std::string requestLogLine(const RequestRecord& r);

// Counts the request in `metrics` (may be null), a tools/call by the tool
// and the outcome its answer's facts name, and, with `log`, writes its log
// line.
void recordRequest(const RequestRecord& r, HttpMetrics* metrics, bool log);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_REQUEST_RECORD_H_
