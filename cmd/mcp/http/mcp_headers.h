#ifndef HALVORO_CMD_MCP_HTTP_MCP_HEADERS_H_
#define HALVORO_CMD_MCP_HTTP_MCP_HEADERS_H_

#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/dispatch/era.h"
#include "cmd/mcp/protocol/envelope.h"

namespace halvoro::mcp {

// MCP's own error for a request whose headers disagree with its body.
inline constexpr int kHeaderMismatch = -32020;

// The MCP headers of one request, as sent (surrounding blanks included).
// Absent headers are nullopt; a header sent more than once sets `repeated`.
struct McpHeaders {
  std::optional<std::string_view> protocol_version = std::nullopt;
  std::optional<std::string_view> method = std::nullopt;
  std::optional<std::string_view> name = std::nullopt;
  bool repeated = false;
};

// A request refused before dispatch: the HTTP status and the JSON-RPC
// error answer that goes with it.
struct HttpFault {
  unsigned status = 400;
  Answer body = {};
};

// Checks a request's headers against its body, whose era `era` is
// (checkEra() of the body, decided once for the request). A request is of
// the 2026 era when its params._meta names a protocol version; its
// MCP-Protocol-Version header must then name the same version, its
// Mcp-Method header its method, and, for a method whose table entry names
// a member (tools/call and prompts/get: params.name; resources/read:
// params.uri), its Mcp-Name header that member; otherwise -32020. A header
// value may be sent as =?base64?<Base64>?=, which must decode. The era's
// own fault comes after the version header and before the others. A
// 2025-era request may leave the version header out; one it sends must be
// a version of that era, and naming 2026-07-28 without the body saying so
// is -32602.
std::optional<HttpFault> checkMcpHeaders(const Envelope& env,
                                         const McpHeaders& headers,
                                         const EraCheck& era);

// A header value with blanks trimmed and, when it is =?base64?...?=,
// decoded; nullopt when that Base64 is bad.
std::optional<std::string> headerValue(std::string_view raw);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_MCP_HEADERS_H_
