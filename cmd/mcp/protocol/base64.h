#ifndef HALVORO_CMD_MCP_PROTOCOL_BASE64_H_
#define HALVORO_CMD_MCP_PROTOCOL_BASE64_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace halvoro::mcp {

// Standard, padded Base64. The error text names the first bad byte.
absl::StatusOr<std::string> decodeBase64(std::string_view in);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_BASE64_H_
