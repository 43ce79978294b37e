/*
 * Decides from a request's params._meta which protocol era it is served in, or builds the error
 * answer that refuses it. The checks run in a fixed order, version before capabilities, and the
 * first failure is the one reported. The revision table drives both the lookup and the list of
 * versions offered in a refusal.
 */
#include "cmd/mcp/dispatch/era.h"

#include "cmd/mcp/dispatch/methods.h"
#include "cmd/mcp/protocol/answers.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// `what` is appended without a separator, so callers begin it with a space.
Answer metaFault(const Envelope& env, std::string_view key,
                 std::string_view what) {
  std::string message = "invalid _meta: ";
  message.append(key);
  message.append(what);
  return errorAnswer(env.id, kInvalidParams, message);
}

Answer unsupportedVersion(const Envelope& env, const std::string& asked) {
  std::string data = "{\"supported\":";
  appendModernVersions(&data);
  data.append(",\"requested\":");
  // The client's own text is echoed as an escaped JSON string, so quotes in it cannot break the
  // answer.
  jsonw::AppendString(asked, &data);
  data.push_back('}');
  return errorAnswer(env.id, kUnsupportedProtocolVersion,
                     "Unsupported protocol version", data);
}

}  // namespace

const Revision* findRevision(std::string_view version) {
  for (const Revision& r : kRevisions) {
    if (r.version == version) return &r;
  }
  return nullptr;
}

void appendModernVersions(std::string* out) {
  out->push_back('[');
  bool first = true;
  for (const Revision& r : kRevisions) {
    if (r.era != Era::kModern) continue;
    if (!first) out->push_back(',');
    first = false;
    jsonw::AppendString(r.version, out);
  }
  out->push_back(']');
}

EraCheck checkEra(const Envelope& env) {
  const json* meta = nullptr;
  if (env.params.is_object()) {
    auto it = env.params.find("_meta");
    if (it != env.params.end() && it->is_object()) meta = &*it;
  }
  auto version = meta != nullptr ? meta->find(kProtocolVersionKey)
                                 : json::const_iterator();
  // Testing `meta` first matters: without it, `version` is a default iterator that must not be
  // compared.
  if (meta == nullptr || version == meta->end()) {
    const Method* method = findMethod(env.method);
    // Without a version, tools/list passes as legacy, while server/discover, which exists in the
    // modern era alone, is refused.
    if (method == nullptr || !method->requestIn(Era::kModern) ||
        method->requestIn(Era::kLegacy)) {
      return {};
    }
    return {.fault = metaFault(env, kProtocolVersionKey, " is required")};
  }
  if (!version->is_string()) {
    return {.fault = metaFault(env, kProtocolVersionKey, " must be a string")};
  }
  const std::string& asked = version->get_ref<const std::string&>();
  const Revision* revision = findRevision(asked);
  // A known legacy revision is refused here too: 2025-11-25 in _meta gets the unsupported version
  // error.
  if (revision == nullptr || revision->era != Era::kModern) {
    return {.fault = unsupportedVersion(env, asked)};
  }
  auto caps = meta->find(kClientCapabilitiesKey);
  if (caps == meta->end() || caps->is_null()) {
    return {.fault = metaFault(env, kClientCapabilitiesKey, " is required")};
  }
  if (!caps->is_object()) {
    return {.fault =
                metaFault(env, kClientCapabilitiesKey, " must be an object")};
  }
  return {.era = Era::kModern, .revision = revision};
}

}  // namespace halvoro::mcp
