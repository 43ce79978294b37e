/*
 * Refuses a request whose MCP headers disagree with its JSON-RPC body. checkMcpHeaders() stops at
 * the first check that fails, so the order of the checks decides which error the client sees. A
 * version in the body's params._meta selects the stricter 2026 path; without one, and barring
 * repeated headers, only the version header is looked at, if sent. Nothing is kept between
 * requests, and nullopt means the request may go on.
 */
#include "cmd/mcp/http/mcp_headers.h"

#include "cmd/mcp/dispatch/methods.h"
#include "cmd/mcp/http/text.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/base64.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

HttpFault mismatch(const Envelope& env, std::string_view message) {
  return {400, errorAnswer(env.id, kHeaderMismatch,
                           text::cat({"Header mismatch: ", message}))};
}

// The version a request's params._meta names; null when it names none.
const json* bodyVersion(const Envelope& env) {
  if (!env.params.is_object()) return nullptr;
  auto meta = env.params.find("_meta");
  if (meta == env.params.end() || !meta->is_object()) return nullptr;
  auto version = meta->find(kProtocolVersionKey);
  // A value that is not a string is returned too: such a request counts as 2026-era and is refused
  // in checkMcpHeaders(), not let through as an older one.
  return version == meta->end() ? nullptr : &*version;
}

// Checks that header `header` was sent and equals `want`.
std::optional<HttpFault> matches(const Envelope& env, std::string_view header,
                                 std::optional<std::string_view> raw,
                                 std::string_view want) {
  // Absent differs from blank: a header sent empty passes when want is empty, an absent one never
  // does.
  if (!raw) return mismatch(env, text::cat({header, " header is required"}));
  std::optional<std::string> value = headerValue(*raw);
  if (!value) {
    return mismatch(env, text::cat({header, " header holds invalid Base64"}));
  }
  if (*value != want) {
    return mismatch(
        env, text::cat({header, " header does not match the request body"}));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> headerValue(std::string_view raw) {
  std::string_view v = text::trim(raw);
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length test keeps the markers from overlapping: "=?base64?=" has 10 characters and both
  // starts and ends right, but shares one "?"; removing 9 and then 2 would run past its end.
  if (v.size() < kOpen.size() + kClose.size() || !v.starts_with(kOpen) ||
      !v.ends_with(kClose)) {
    return std::string(v);
  }
  v.remove_prefix(kOpen.size());
  v.remove_suffix(kClose.size());
  absl::StatusOr<std::string> decoded = decodeBase64(v);
  if (!decoded.ok()) return std::nullopt;
  return *std::move(decoded);
}

std::optional<HttpFault> checkMcpHeaders(const Envelope& env,
                                         const McpHeaders& headers,
                                         const EraCheck& era) {
  if (headers.repeated) {
    return mismatch(env, "an MCP header was sent more than once");
  }
  std::optional<std::string_view> header_version;
  if (headers.protocol_version) {
    header_version = text::trim(*headers.protocol_version);
  }
  const json* version = bodyVersion(env);
  if (version == nullptr) {
    if (!header_version) return std::nullopt;
    if (*header_version == kModernProtocolVersion) {
      return HttpFault{
          400, errorAnswer(env.id, kInvalidParams,
                           text::cat({"invalid _meta: ", kProtocolVersionKey,
                                      " is required with MCP-Protocol-Version ",
                                      kModernProtocolVersion}))};
    }
    if (!isSupportedProtocolVersion(*header_version)) {
      return HttpFault{
          400, errorAnswer(env.id, kTransportError,
                           text::cat({"Bad Request: Unsupported protocol "
                                      "version: ",
                                      *header_version}))};
    }
    return std::nullopt;
  }
  // The 2026 era: the version header first, then the era's own checks.
  if (!header_version) {
    return mismatch(env, "MCP-Protocol-Version header is required");
  }
  // The type is tested first because get_ref throws on a value that is not a string.
  if (!version->is_string() ||
      version->get_ref<const std::string&>() != *header_version) {
    return mismatch(env,
                    "MCP-Protocol-Version header does not match the request "
                    "body");
  }
  // Reached only when header and body name the same version, so an unsupported version is reported
  // as such only if both agree on it.
  if (era.fault) return HttpFault{400, *era.fault};
  if (auto fault = matches(env, "Mcp-Method", headers.method, env.method))
    return fault;
  // An unknown method gives null and skips the name check; it is not refused here.
  const Method* method = findMethod(env.method);
  if (method != nullptr && !method->name_member.empty()) {
    // Stays empty when the member is missing or not a string; the Mcp-Name header must then be
    // present and blank to pass.
    std::string_view want;
    if (env.params.is_object()) {
      auto it = env.params.find(method->name_member);
      if (it != env.params.end() && it->is_string())
        want = it->get_ref<const std::string&>();
    }
    if (auto fault = matches(env, "Mcp-Name", headers.name, want)) return fault;
  }
  return std::nullopt;
}

}  // namespace halvoro::mcp
