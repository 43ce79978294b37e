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

}  // namespace

bool Dispatcher::typed(const EraCheck& era) const {
  return era.revision != nullptr && era.revision->typed_results &&
         server_.typedResults();
}

ResultFrame Dispatcher::frame(const EraCheck& era) const {
  if (era.era == Era::kLegacy) return {};
  return {.lead = kModernLead,
          .trail = server_.modernTrail(),
          .structured = typed(era)};
}

Answer Dispatcher::modernResult(const Envelope& env,
                                std::string_view members) const {
  std::string result = "{";
  result.append(kModernLead);
  result.append(members);
  result.append(server_.modernTrail());
  result.push_back('}');
  return resultAnswer(env.id, result);
}

Answer Dispatcher::answerDiscover(const Envelope& env) const {
  std::string members = "\"supportedVersions\":";
  appendModernVersions(&members);
  members.append(",\"capabilities\":{\"tools\":{}}");
  if (!server_.instructions().empty()) {
    members.append(",\"instructions\":");
    jsonw::AppendString(server_.instructions(), &members);
  }
  members.append(",\"ttlMs\":");
  members.append(kCacheTtlMs);
  members.append(",\"cacheScope\":");
  jsonw::AppendString(kCacheScope, &members);
  return modernResult(env, members);
}

Answer Dispatcher::answerInitialize(const Envelope& env) const {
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
  return resultAnswer(env.id, result);
}

Answer Dispatcher::answerToolsList(const Envelope& env,
                                   const EraCheck& era) const {
  std::string after;  // tools at or before this name are dropped
  if (const std::string* cursor = stringParam(env, "cursor")) {
    absl::StatusOr<std::string> decoded = decodeBase64(*cursor);
    if (!decoded.ok()) {
      return errorAnswer(env.id, kInvalidParams,
                         std::string(decoded.status().message()));
    }
    after = *std::move(decoded);
  }
  std::string members = "\"tools\":[";
  bool first = true;
  const Server::ToolTable& tools = server_.tools();
  const bool typed_results = typed(era);
  for (auto it = tools.upper_bound(after); it != tools.end(); ++it) {
    if (!first) members.push_back(',');
    first = false;
    appendToolDefinition(it->second.def, typed_results, &members);
  }
  members.push_back(']');
  if (era.era == Era::kLegacy) return resultAnswer(env.id, "{" + members + "}");
  members.append(",\"ttlMs\":");
  members.append(kCacheTtlMs);
  members.append(",\"cacheScope\":");
  jsonw::AppendString(kCacheScope, &members);
  return modernResult(env, members);
}

std::shared_ptr<PendingCall> Dispatcher::callTool(
    Envelope* env, size_t size, const std::shared_ptr<Outbox>& out,
    const EraCheck& era, SpanPtr& span) {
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
    reply(*out,
          errorAnswer(
              env->id, kInvalidParams,
              "tool '" + std::string(wanted) + "' not found: tool not found"),
          span);
    return nullptr;
  }
  const std::string_view name = tool->first;
  if (span != nullptr) [[unlikely]]
    trace::SetTool(*span, name);

  static const json kNull;
  const json* arguments = &kNull;
  if (auto it = env->params.find("arguments"); it != env->params.end())
    arguments = &*it;
  const ResultFrame result_frame = frame(era);
  if (std::optional<std::string> fault = tool->second.input.check(*arguments)) {
    const ToolResult result = errorResult(*std::move(fault));
    Answer answer{.facts = toolFacts(result, name)};
    appendToolAnswer(env->id, result, result_frame, &answer.line);
    reply(*out, std::move(answer), span);
    return nullptr;
  }

  if (const auto* local = std::get_if<LocalHandler>(&tool->second.handler)) {
    Answer answer;
    lastResort(
        [&] {
          ToolResult result = (*local)(*arguments);
          answer.facts = toolFacts(result, name);
          appendToolAnswer(env->id, result, result_frame, &answer.line);
        },
        [&](const char* what) {
          answer = errorAnswer(env->id, kInternalError, what);
          answer.facts.tool = name;
        });
    reply(*out, std::move(answer), span);
    return nullptr;
  }

  auto call = std::make_shared<PendingCall>(
      calls_.queue(), out, std::move(env->id), std::move(env->params),
      &std::get<AsyncHandler>(tool->second.handler), size >= kLargeMessage,
      result_frame, name);
  if (span != nullptr) [[unlikely]]
    call->setSpan(std::move(span));
  return calls_.admit(call);
}

std::shared_ptr<PendingCall> Dispatcher::dispatch(
    std::string_view message, const std::shared_ptr<Outbox>& out) {
  Envelope env;
  if (std::optional<Answer> fault = decodeEnvelope(message, &env)) {
    out->reply(*std::move(fault));
    return nullptr;
  }
  if (env.is_response) return nullptr;
  if (env.is_notification) {
    // The host gave up on a call: no answer is written for it.
    if (std::optional<std::string> id = cancelledRequestId(env))
      calls_.cancel(*id);
    return nullptr;
  }
  EraCheck era = checkEra(env);
  return dispatchRequest(&env, message.size(), out, std::move(era));
}

std::shared_ptr<PendingCall> Dispatcher::dispatchRequest(
    Envelope* request, size_t size, const std::shared_ptr<Outbox>& out,
    EraCheck era, const trace::Carrier& carrier) {
  SpanPtr span;
  if (trace::Tracer* tracer = trace::Active()) [[unlikely]]
    span = startSpan(*tracer, *request, carrier);
  return route(request, size, out, era, span);
}

void Dispatcher::reply(Outbox& out, Answer&& answer, SpanPtr& span) {
  if (span != nullptr) [[unlikely]] {
    if (trace::Tracer* tracer = trace::Active()) {
      trace::EndRequestSpan(*tracer, std::move(span), answer.facts.error,
                            answer.facts.tool_error);
    }
  }
  out.reply(std::move(answer));
}

Dispatcher::SpanPtr Dispatcher::startSpan(trace::Tracer& tracer,
                                          const Envelope& env,
                                          const trace::Carrier& carrier) const {
  trace::RequestFacts facts{.id = env.id};
  // Only names of ours reach a span: any other method is _OTHER, a tool
  // that is not served goes unnamed.
  // A tools/call's tool is named once callTool() has found it.
  if (findMethod(env.method) != nullptr) facts.method = env.method;
  if (env.params.is_object()) {
    const json& params = env.params;
    if (auto meta = params.find("_meta");
        meta != params.end() && meta->is_object()) {
      auto text = [&](const char* key) -> std::string_view {
        auto it = meta->find(key);
        if (it == meta->end() || !it->is_string()) return {};
        return it->get_ref<const std::string&>();
      };
      facts.meta_traceparent = text("traceparent");
      facts.meta_tracestate = text("tracestate");
      facts.protocol_version = text(kProtocolVersionKey);
    }
  }
  return trace::StartRequestSpan(tracer, facts, carrier);
}

std::shared_ptr<PendingCall> Dispatcher::route(
    Envelope* request, size_t size, const std::shared_ptr<Outbox>& out,
    EraCheck& era, SpanPtr& span) {
  Envelope& env = *request;
  const Method* method = findMethod(env.method);
  if (std::optional<Answer> fault = checkParams(env, method)) {
    reply(*out, *std::move(fault), span);
    return nullptr;
  }
  if (era.fault.has_value()) {
    reply(*out, *std::move(era.fault), span);
    return nullptr;
  }
  const bool in_era =
      method != nullptr &&
      (era.era == Era::kLegacy ? method->legacy : method->modern);
  Answer answer;
  switch (in_era ? method->handling : Handling::kUnsupported) {
    case Handling::kToolsCall:
      return callTool(&env, size, out, era, span);
    case Handling::kToolsList:
      answer = answerToolsList(env, era);
      break;
    case Handling::kDiscover:
      answer = answerDiscover(env);
      break;
    case Handling::kInitialize:
      answer = answerInitialize(env);
      break;
    case Handling::kPing:
      answer = resultAnswer(env.id, "{}");
      break;
    case Handling::kUnsupported:
      answer = unsupportedMethod(env, method, era.era);
      break;
  }
  reply(*out, std::move(answer), span);
  return nullptr;
}

void Dispatcher::tooLarge(std::string_view prefix, size_t limit, Outbox& out) {
  out.reply(
      errorAnswer(idFromPrefix(prefix), kInvalidRequest,
                  absl::StrCat("Request too large: a message may hold at most ",
                               limit, " bytes (", limit >> 20, " MiB)")));
}

}  // namespace halvoro::mcp
