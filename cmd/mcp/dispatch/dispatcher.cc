#include "cmd/mcp/dispatch/dispatcher.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/calls/heap.h"
#include "cmd/mcp/dispatch/methods.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/base64.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// The member `key` of an object's params when it is a non-empty string.
const std::string* stringParam(const Envelope& env, const char* key) {
  if (!env.params.is_object()) return nullptr;
  auto it = env.params.find(key);
  if (it == env.params.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

constexpr std::string_view kModernLead = "\"resultType\":\"complete\",";

// Methods of the 2025 era that the 2026 era removed.
bool removedInModernEra(std::string_view method) {
  return method == "initialize" || method == "ping" ||
         method == "logging/setLevel";
}

}  // namespace

ResultFrame Dispatcher::frame(Era era) const {
  if (era == Era::kLegacy) return {};
  return {.lead = kModernLead, .trail = server_.modernTrail()};
}

std::string Dispatcher::modernResultLine(const Envelope& env,
                                         std::string_view members) const {
  std::string result = "{";
  result.append(kModernLead);
  result.append(members);
  result.append(server_.modernTrail());
  result.push_back('}');
  return resultLine(env.id, result);
}

std::string Dispatcher::answerDiscover(const Envelope& env) const {
  std::string members = "\"supportedVersions\":[";
  jsonw::AppendString(kModernProtocolVersion, &members);
  members.append("],\"capabilities\":{\"tools\":{}}");
  if (!server_.instructions().empty()) {
    members.append(",\"instructions\":");
    jsonw::AppendString(server_.instructions(), &members);
  }
  members.append(",\"ttlMs\":");
  members.append(kCacheTtlMs);
  members.append(",\"cacheScope\":");
  jsonw::AppendString(kCacheScope, &members);
  return modernResultLine(env, members);
}

std::string Dispatcher::answerInitialize(const Envelope& env) const {
  std::string version = "2025-03-26";
  if (const std::string* asked = stringParam(env, "protocolVersion"))
    version = *asked;
  if (!isSupportedProtocolVersion(version)) version = kLatestProtocolVersion;
  std::string result = "{\"protocolVersion\":";
  jsonw::AppendString(version, &result);
  result.append(
      ",\"capabilities\":{\"tools\":{\"listChanged\":true}},\"serverInfo\":");
  result.append(server_.infoJson());
  if (!server_.instructions().empty()) {
    result.append(",\"instructions\":");
    jsonw::AppendString(server_.instructions(), &result);
  }
  result.push_back('}');
  return resultLine(env.id, result);
}

std::string Dispatcher::answerToolsList(const Envelope& env, Era era) const {
  std::string after;  // tools at or before this name are dropped
  if (const std::string* cursor = stringParam(env, "cursor")) {
    absl::StatusOr<std::string> decoded = decodeBase64(*cursor);
    if (!decoded.ok()) {
      return errorLine(env.id, kInvalidParams,
                       std::string(decoded.status().message()));
    }
    after = *std::move(decoded);
  }
  std::string members = "\"tools\":[";
  bool first = true;
  const Server::ToolTable& tools = server_.tools();
  for (auto it = tools.upper_bound(after); it != tools.end(); ++it) {
    if (!first) members.push_back(',');
    first = false;
    appendToolDefinition(it->second.def, &members);
  }
  members.push_back(']');
  if (era == Era::kLegacy) return resultLine(env.id, "{" + members + "}");
  members.append(",\"ttlMs\":");
  members.append(kCacheTtlMs);
  members.append(",\"cacheScope\":");
  jsonw::AppendString(kCacheScope, &members);
  return modernResultLine(env, members);
}

std::shared_ptr<PendingCall> Dispatcher::callTool(
    Envelope* env, size_t size, const std::shared_ptr<Outbox>& out, Era era) {
  // The tool's name; a missing or mistyped name finds none.
  std::string_view wanted;
  if (env->params.is_object()) {
    if (auto it = env->params.find("name");
        it != env->params.end() && it->is_string()) {
      wanted = it->get_ref<const std::string&>();
    }
  }
  auto tool = server_.tools().find(wanted);
  if (tool == server_.tools().end()) {
    out->reply(errorLine(
        env->id, kInvalidParams,
        "tool '" + std::string(wanted) + "' not found: tool not found"));
    return nullptr;
  }

  static const json kNull;
  const json* arguments = &kNull;
  if (auto it = env->params.find("arguments"); it != env->params.end())
    arguments = &*it;
  const ResultFrame result_frame = frame(era);
  if (std::optional<std::string> fault = tool->second.input.check(*arguments)) {
    std::string line;
    appendToolAnswer(env->id, errorResult(*std::move(fault)), result_frame,
                     &line);
    out->reply(line);
    return nullptr;
  }

  if (const auto* local = std::get_if<LocalHandler>(&tool->second.handler)) {
    std::string line;
    lastResort(
        [&] {
          ToolResult result = (*local)(*arguments);
          appendToolAnswer(env->id, result, result_frame, &line);
        },
        [&](const char* what) {
          line = errorLine(env->id, kInternalError, what);
        });
    out->reply(line);
    return nullptr;
  }

  auto call = std::make_shared<PendingCall>(
      queue_, out, std::move(env->id), std::move(env->params),
      &std::get<AsyncHandler>(tool->second.handler), size >= kLargeMessage,
      result_frame);
  if (queue_->admit(call) != CallQueue::Admit::kFull) return nullptr;
  return call;
}

std::shared_ptr<PendingCall> Dispatcher::dispatch(
    std::string_view message, const std::shared_ptr<Outbox>& out) {
  Envelope env;
  if (std::optional<std::string> fault = decodeEnvelope(message, &env)) {
    out->reply(*fault);
    return nullptr;
  }
  if (env.is_response) return nullptr;
  if (env.is_notification) {
    // The host gave up on a call: no answer is written for it.
    if (std::optional<std::string> id = cancelledRequestId(env))
      queue_->cancel(*id);
    return nullptr;
  }
  return dispatchRequest(&env, message.size(), out);
}

std::shared_ptr<PendingCall> Dispatcher::dispatchRequest(
    Envelope* request, size_t size, const std::shared_ptr<Outbox>& out) {
  Envelope& env = *request;
  if (std::optional<std::string> fault = checkParams(env)) {
    out->reply(*fault);
    return nullptr;
  }
  EraCheck era = checkEra(env);
  if (era.fault.has_value()) {
    out->reply(*era.fault);
    return nullptr;
  }
  if (env.method == "tools/call") return callTool(&env, size, out, era.era);
  if (env.method == "tools/list") {
    out->reply(answerToolsList(env, era.era));
  } else if (era.era == Era::kModern) {
    if (env.method == "server/discover") {
      out->reply(answerDiscover(env));
    } else if (removedInModernEra(env.method)) {
      out->reply(errorLine(env.id, kMethodNotFound,
                           absl::StrCat("Method ", env.method, " not found")));
    } else {
      out->reply(unsupportedMethodLine(env));
    }
  } else if (env.method == "initialize") {
    out->reply(answerInitialize(env));
  } else if (env.method == "ping") {
    out->reply(resultLine(env.id, "{}"));
  } else {
    out->reply(unsupportedMethodLine(env));
  }
  return nullptr;
}

void Dispatcher::tooLarge(std::string_view prefix, size_t limit, Outbox& out) {
  out.reply(
      errorLine(idFromPrefix(prefix), kInvalidRequest,
                absl::StrCat("Request too large: a message may hold at most ",
                             limit, " bytes (", limit >> 20, " MiB)")));
}

}  // namespace halvoro::mcp
