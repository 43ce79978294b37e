#ifndef HALVORO_CMD_MCP_HTTP_TRACE_CARRIER_H_
#define HALVORO_CMD_MCP_HTTP_TRACE_CARRIER_H_

#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/trace/mcp_spans.h"

namespace halvoro::mcp {

// What an HTTP request tells its request span: its traceparent and
// tracestate headers (a traceparent sent twice counts as none), its
// MCP-Protocol-Version and HTTP version. Empty but for the transport when
// traces are off, so that it costs nothing then. The texts are the
// header's: it must outlive the carrier.
trace::Carrier traceCarrier(const RequestHeader& header);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_TRACE_CARRIER_H_
