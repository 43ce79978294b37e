#ifndef HALVORO_CMD_MCP_PROTOCOL_ENVELOPE_H_
#define HALVORO_CMD_MCP_PROTOCOL_ENVELOPE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/mcp/protocol/answers.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// The JSON text of a request id as answers echo it: a string stays a
// string, a whole number keeps its integer form however it was spelled (7.0
// and 1e3 echo as 7 and 1000), anything else is null. Two ids name the same
// request exactly when their texts are equal.
std::string encodeId(const nlohmann::json& id);

// One decoded JSON-RPC message. Owns its id and params.
struct Envelope {
  std::string id = "null";  // encodeId() of the id; "null" when absent
  std::string method = {};
  nlohmann::json params = {};  // null when absent
  bool is_notification = false;
  bool is_response = false;  // a client's answer to a request of ours
};

// The deepest nesting of arrays and objects a message may have.
inline constexpr size_t kMaxJsonDepth = 100000;

// Decodes one input line, all of its bytes (a NUL byte is no terminator:
// it makes the line invalid JSON; so does nesting deeper than
// kMaxJsonDepth). Gives the error answer line when the line is not a usable
// message (bad JSON, not an envelope, wrong version, a notification that
// does not decode); otherwise fills *env and gives nullopt.
std::optional<Answer> decodeEnvelope(std::string_view line, Envelope* env);

// The two readers decodeEnvelope() uses, apart so that tests can hold one
// against the other. Both take a line that passed decodeEnvelope()'s checks
// for NUL bytes and depth.
//
// decodeCommonEnvelope() reads only the common shape: one object whose keys
// are "jsonrpc" (the string "2.0"), "method" (a string), "id" (absent, a
// plain integer or a string) and "params" (absent or an object), each at
// most once and in any order, where neither keys nor strings hold escapes or
// bytes outside printable ASCII. Only params is built as a JSON value. For
// such a line it fills *env exactly as decodeFullEnvelope() would and gives
// true; for any other line it gives false and leaves *env alone.
bool decodeCommonEnvelope(std::string_view line, Envelope* env);
// Reads any line through a whole JSON value; as decodeEnvelope().
std::optional<Answer> decodeFullEnvelope(std::string_view line, Envelope* env);

// The request id that a "notifications/cancelled" message names, encoded as
// encodeId() does; nullopt for any other message or when it names none.
std::optional<std::string> cancelledRequestId(const Envelope& env);

// The id of a message known only by its beginning `prefix` (a message too
// large to read whole), encoded as encodeId() does: found when the message
// is an object whose members before "id" are plain enough to pass over and
// whose id is a string without escapes or an integer that ends inside the
// prefix; "null" otherwise.
std::string idFromPrefix(std::string_view prefix);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_ENVELOPE_H_
