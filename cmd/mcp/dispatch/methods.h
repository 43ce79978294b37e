#ifndef HALVORO_CMD_MCP_DISPATCH_METHODS_H_
#define HALVORO_CMD_MCP_DISPATCH_METHODS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mcp/dispatch/era.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/envelope.h"
#include "cmd/mcp/protocol/tool.h"

namespace halvoro::mcp {

// The newest version of the 2025 era (kRevisions), answered to an
// initialize that asks for one not served.
inline constexpr char kLatestProtocolVersion[] = "2025-11-25";
// True for a 2025-era version of kRevisions: one initialize agrees to.
bool isSupportedProtocolVersion(std::string_view version);

// How the dispatcher answers a method of the table.
enum class Handling {
  kInitialize,
  kPing,
  kToolsList,
  kToolsCall,
  kDiscover,
  kUnsupported,   // -32601, naming the capability this server lacks
  kNotification,  // sent by the client without an id; never a request
};

// A member of params that must have a type when present.
struct ParamsMember {
  enum class Type { kString, kObject };
  const char* key;
  Type type;
};

// One method this server knows: everything the dispatcher, the HTTP
// transport and its metrics decide by the method's name is here, and
// nowhere else. A new method is a row of the table (methods()).
struct Method {
  std::string_view name;
  // The eras it exists in. A request of an era it does not exist in is
  // answered "Method <name> not found", as is a request to a notification.
  bool legacy = true;
  bool modern = true;
  // The members of params checked before the method runs; for a method
  // with any, params must also be an object or absent (else -32600).
  std::vector<ParamsMember> params = {};
  // The member of params that a 2026-era HTTP request's Mcp-Name header
  // must repeat; empty: the header is not checked.
  std::string_view name_member = {};
  Handling handling = Handling::kUnsupported;
  // For kUnsupported: the capability in "<capability> not supported".
  std::string_view capability = {};

  // True when a request of `era` may call it.
  bool requestIn(Era era) const {
    return handling != Handling::kNotification &&
           (era == Era::kLegacy ? legacy : modern);
  }
};

// Every method this server knows, served or not, notifications included.
std::span<const Method> methods();

// The method named `name`; null for a method this server does not know.
const Method* findMethod(std::string_view name);

// Checks the params of a request to `method` (may be null); gives the
// -32600 answer when they do not decode for it.
std::optional<Answer> checkParams(const Envelope& env, const Method* method);

// The -32601 answer for a method that is not served in the request's era
// (`method` null or not of that era: "Method <name> not found"), or not
// served at all ("<capability> not supported").
Answer unsupportedMethod(const Envelope& env, const Method* method, Era era);

// Appends a tool definition in its tools/list form: annotations,
// description, inputSchema (properties sorted by name, required in
// declaration order, type) and name; with `typed`, then its outputSchema
// when it has one.
void appendToolDefinition(const ToolDef& def, bool typed, std::string* out);
inline void appendToolDefinition(const ToolDef& def, std::string* out) {
  appendToolDefinition(def, false, out);
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_METHODS_H_
