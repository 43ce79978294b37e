#ifndef HALVORO_CMD_MCP_DISPATCH_ERA_H_
#define HALVORO_CMD_MCP_DISPATCH_ERA_H_

#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/envelope.h"

namespace halvoro::mcp {

// The two generations of MCP this server speaks. The 2025 era (protocol
// versions 2025-11-25 and older) opens with an initialize handshake; the
// 2026 era (2026-07-28) has no handshake: every request names its protocol
// version and the client's capabilities in params._meta, and every result
// names its kind (resultType) and the server.
enum class Era { kLegacy, kModern };

// The protocol version of the 2026 era, the only one of that era served.
inline constexpr char kModernProtocolVersion[] = "2026-07-28";

// One protocol revision served, and what it changes beyond its era.
struct Revision {
  std::string_view version = {};
  Era era = Era::kLegacy;
  // Tools declare an outputSchema and successful tool results carry
  // structuredContent (unless the operator turned that off).
  bool typed_results = false;
};

// Every revision served, newest first. A new revision is a row here, plus
// whatever it changes.
inline constexpr Revision kRevisions[] = {
    {.version = kModernProtocolVersion,
     .era = Era::kModern,
     .typed_results = true},
    {.version = "2025-11-25"},
    {.version = "2025-06-18"},
    {.version = "2025-03-26"},
    {.version = "2024-11-05"},
};

// The revision of that version, or null when none is served.
const Revision* findRevision(std::string_view version);

// Appends the versions of the 2026 era, as a JSON array of strings.
void appendModernVersions(std::string* out);

// The _meta keys of the 2026 era.
inline constexpr char kProtocolVersionKey[] =
    "io.modelcontextprotocol/protocolVersion";
inline constexpr char kClientCapabilitiesKey[] =
    "io.modelcontextprotocol/clientCapabilities";

// How long a client may keep a listing (tools/list, server/discover) before
// asking again, and who may keep it. The tool table never changes while the
// program runs and holds nothing of any one caller.
inline constexpr char kCacheTtlMs[] = "3600000";
inline constexpr char kCacheScope[] = "public";

struct EraCheck {
  Era era = Era::kLegacy;
  // The revision a 2026-era request names; null for a 2025-era request,
  // whose version (if any) only initialize tells.
  const Revision* revision = nullptr;
  // The error answer when the request claims the 2026 era but cannot be
  // served in it.
  std::optional<Answer> fault = {};
};

// The era of one request, decided by the request alone (nothing that came
// before on the same connection counts): the 2026 era when params._meta
// holds the protocol version key, the 2025 era otherwise. A method that
// exists only in the 2026 era (server/discover) requires the key. A 2026-era
// request is refused when its version is not a string (-32602) or not served
// (-32022, with the versions served and the one asked for as data), or when it
// lacks the client's capabilities (-32602).
EraCheck checkEra(const Envelope& env);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_ERA_H_
