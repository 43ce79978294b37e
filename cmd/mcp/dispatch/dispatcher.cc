/*
 * Turns one host message into at most one answer, or into a tool call that is answered later.
 * dispatch() decodes the message, drops responses, acts on cancellations, and passes requests with
 * their era check and target to dispatchRequest(), which opens a span while a tracer is active.
 * route() then reports the first fault or picks the handling. Answers made here leave through
 * reply(), which also ends the span; an asynchronous tool call takes the id, params and span with
 * it into the call service instead.
 */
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
  // An empty string counts as absent. The pointer leads into env.params, so it holds only while
  // those stay in place.
  return s.empty() ? nullptr : &s;
}

constexpr std::string_view kModernLead = "\"resultType\":\"complete\",";

}  // namespace

bool Dispatcher::typed(const EraCheck& era) const {
  // Both the revision the request came with and the server must allow typed results; a request
  // without a revision gets none.
  return era.revision != nullptr && era.revision->typed_results &&
         server_.typedResults();
}

ResultFrame Dispatcher::frame(const EraCheck& era) const {
  if (era.era == Era::kLegacy) return {};
  return {.lead = kModernLead,
          .trail = server_.modernTrail(),
          .structured = typed(era)};
}

// Joins the pieces as they are: the lead ends in a comma, so `members` must not be empty, and no
// comma is put before the trail.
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
  // Spliced in as raw JSON text, unlike the scope below, which is quoted and escaped.
  members.append(kCacheTtlMs);
  members.append(",\"cacheScope\":");
  jsonw::AppendString(kCacheScope, &members);
  return modernResult(env, members);
}

Answer Dispatcher::answerInitialize(const Envelope& env) const {
  // No version asked for, or an empty or non-string one, is taken as this one. Whatever results is
  // kept if supported, else replaced by the latest, so the host gets a version to go on with
  // rather than an error.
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
    // The cursor is a tool name in base64; one that does not decode is the host's error, not a
    // reason to start again from the first tool.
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
  // The search is for the first name after the cursor, so the cursor's tool need not exist: with
  // tools a and c, a cursor for b lists just c. The rest of the table goes out in one answer.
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

bool Target::toolCall() const {
  return method != nullptr && method->handling == Handling::kToolsCall;
}

Target Dispatcher::target(const Envelope& env) const {
  Target t{.method = findMethod(env.method)};
  // Past this point params is an object, so a target with a tool proves that to callTool().
  if (!t.toolCall() || !env.params.is_object()) return t;
  // A missing or mistyped name finds no tool.
  if (auto it = env.params.find("name");
      it != env.params.end() && it->is_string()) {
    t.asked = it->get_ref<const std::string&>();
  }
  if (auto tool = server_.tools().find(t.asked); tool != server_.tools().end())
    t.tool = &*tool;
  return t;
}

std::shared_ptr<PendingCall> Dispatcher::callTool(
    Envelope* env, size_t size, const std::shared_ptr<Outbox>& out,
    const EraCheck& era, const Target& target, SpanPtr& span) {
  if (target.tool == nullptr) {
    reply(*out,
          errorAnswer(env->id, kInvalidParams,
                      "tool '" + std::string(target.asked) +
                          "' not found: tool not found"),
          span);
    return nullptr;
  }
  const Server::ToolTable::value_type* tool = target.tool;
  const std::string_view name = tool->first;

  // Missing arguments are checked as null, so the tool's own input check decides whether they may
  // be left out. Static, since handlers get a reference to it.
  static const json kNull;
  const json* arguments = &kNull;
  if (auto it = env->params.find("arguments"); it != env->params.end())
    arguments = &*it;
  const ResultFrame result_frame = frame(era);
  // Bad arguments give a tool result marked as an error, whereas an unknown tool gives a protocol
  // error.
  if (std::optional<std::string> fault = tool->second.input.check(*arguments)) {
    const ToolResult result = errorResult(*std::move(fault));
    Answer answer{.facts = toolFacts(result, name)};
    appendToolAnswer(env->id, result, result_frame, &answer.line);
    reply(*out, std::move(answer), span);
    return nullptr;
  }

  // A local handler runs on the dispatching thread and is answered before this returns, so it
  // takes no place in the queue.
  if (const auto* local = std::get_if<LocalHandler>(&tool->second.handler)) {
    Answer answer;
    lastResort(
        [&] {
          ToolResult result = (*local)(*arguments);
          answer.facts = toolFacts(result, name);
          appendToolAnswer(env->id, result, result_frame, &answer.line);
        },
        [&](const char* what) {
          // Replaces the whole answer, so a line the handler's result had partly filled is not
          // sent. The tool's name must then be set again.
          answer = errorAnswer(env->id, kInternalError, what);
          answer.facts.tool = name;
        });
    reply(*out, std::move(answer), span);
    return nullptr;
  }

  // Empties env's id and params, so neither they nor `arguments` may be used below. The handler
  // and name point into the server's tool table, which must outlast the call. A message of exactly
  // 1048576 bytes already counts as large.
  auto call = std::make_shared<PendingCall>(
      calls_.queue(), out, std::move(env->id), std::move(env->params),
      &std::get<AsyncHandler>(tool->second.handler), size >= kLargeMessage,
      result_frame, name);
  // Must come before admit(), which may run the handler, and so answer the call, before it
  // returns.
  if (span != nullptr) [[unlikely]]
    call->setSpan(std::move(span));
  // Not null just when the queue was full and the policy runs the call here; the caller then reads
  // no further until it settles.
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
  const Target asked = target(env);
  return dispatchRequest(&env, message.size(), out, std::move(era), asked);
}

std::shared_ptr<PendingCall> Dispatcher::dispatchRequest(
    Envelope* request, size_t size, const std::shared_ptr<Outbox>& out,
    EraCheck era, const Target& target, const trace::Carrier& carrier) {
  SpanPtr span;
  if (trace::Tracer* tracer = trace::Active()) [[unlikely]]
    span = startSpan(*tracer, *request, target, carrier);
  return route(request, size, out, era, target, span);
}

void Dispatcher::reply(Outbox& out, Answer&& answer, SpanPtr& span) {
  if (span != nullptr) [[unlikely]] {
    // The facts are read before the answer is moved out below.
    if (trace::Tracer* tracer = trace::Active()) {
      trace::EndRequestSpan(*tracer, std::move(span), answer.facts.error,
                            answer.facts.tool_error);
    }
  }
  out.reply(std::move(answer));
}

Dispatcher::SpanPtr Dispatcher::startSpan(trace::Tracer& tracer,
                                          const Envelope& env,
                                          const Target& target,
                                          const trace::Carrier& carrier) const {
  trace::RequestFacts facts{.id = env.id};
  // Only names of ours reach a span: any other method is _OTHER, a tool
  // that is not served goes unnamed.
  if (target.method != nullptr &&
      target.method->handling != Handling::kNotification) {
    facts.method = target.method->name;
  }
  facts.tool = target.toolName();
  if (env.params.is_object()) {
    const json& params = env.params;
    if (auto meta = params.find("_meta");
        meta != params.end() && meta->is_object()) {
      // A missing or non-string member reads as empty, so odd metadata never fails the request.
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
    EraCheck& era, const Target& target, SpanPtr& span) {
  Envelope& env = *request;
  const Method* method = target.method;
  // Faulty params are reported ahead of an era fault, and both ahead of an unsupported method.
  std::optional<Answer> fault = checkParams(env, method);
  if (!fault.has_value()) fault = std::move(era.fault);
  if (fault.has_value()) {
    fault->facts.tool = target.toolName();
    reply(*out, *std::move(fault), span);
    return nullptr;
  }
  // A known method that is not a request in this era is treated like an unknown one. When `method`
  // is null this is false, which keeps the switch from reading through it.
  const bool in_era = method != nullptr && method->requestIn(era.era);
  Answer answer;
  switch (in_era ? method->handling : Handling::kUnsupported) {
    case Handling::kToolsCall:
      // callTool() has replied or handed the call on, so this must skip the reply below.
      return callTool(&env, size, out, era, target, span);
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
    // A notification's method sent as a request is still owed an answer.
    case Handling::kNotification:
      answer = unsupportedMethod(env, method, era.era);
      break;
  }
  reply(*out, std::move(answer), span);
  return nullptr;
}

// There is no envelope here, so the id is sought in the message's first bytes. The MiB figure
// rounds down: a limit of 1500000 bytes reads as 1 MiB.
void Dispatcher::tooLarge(std::string_view prefix, size_t limit, Outbox& out) {
  out.reply(
      errorAnswer(idFromPrefix(prefix), kInvalidRequest,
                  absl::StrCat("Request too large: a message may hold at most ",
                               limit, " bytes (", limit >> 20, " MiB)")));
}

}  // namespace halvoro::mcp
