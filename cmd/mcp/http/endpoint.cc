#include "cmd/mcp/http/endpoint.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "boost/beast/http/status.hpp"
#include "cmd/mcp/auth/introspect.h"
#include "cmd/mcp/auth/verifier.h"
#include "cmd/mcp/http/mcp_headers.h"
#include "cmd/mcp/http/text.h"
#include "cmd/mcp/http/trace_carrier.h"
#include "cmd/mcp/protocol/envelope.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kMcpPath = "/mcp";

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The media type of a Content-Type or Accept entry, without parameters or
// blanks (in any case).
std::string_view mediaType(std::string_view v) {
  return text::trim(v.substr(0, v.find(';')));
}

bool acceptsJson(std::string_view accept) {
  return text::anyPart(accept, ',', [](std::string_view part) {
    const std::string_view type = mediaType(part);
    return text::iequals(type, "application/json") ||
           text::iequals(type, "application/*") || type == "*/*";
  });
}

// Header lookups walk the fields in the order they came: a request has a
// handful, and a length or a field code settles most comparisons, where
// Beast's index compares names case-blind along its search.

// An optional header: nullopt when absent; `*repeated` set when sent twice.
std::optional<std::string_view> header(const RequestHeader& h,
                                       std::string_view name, bool* repeated) {
  // `*repeated` is set to true but not reset here, so the caller must start it at false and may
  // share one flag between several lookups. The first value is returned even then, as a view into
  // the request's fields.
  std::optional<std::string_view> found;
  for (const auto& f : h) {
    const std::string_view n(f.name_string().data(), f.name_string().size());
    if (n.size() != name.size() || !text::iequals(n, name)) continue;
    if (found) {
      *repeated = true;
      break;
    }
    found.emplace(f.value().data(), f.value().size());
  }
  return found;
}

// The first value of a header Beast knows by its code; nullopt when absent.
std::optional<std::string_view> fieldValue(const RequestHeader& h,
                                           http::field code) {
  for (const auto& f : h) {
    if (f.name() == code) {
      return std::string_view(f.value().data(), f.value().size());
    }
  }
  return std::nullopt;
}

// The same, empty when absent.
std::string_view field(const RequestHeader& h, http::field code) {
  return fieldValue(h, code).value_or("");
}

HttpAnswer plain(unsigned status, std::string body) {
  return plainAnswer(status, std::move(body));
}

// What a page of an accepted origin needs to read an answer: its origin
// named, and every header an answer of the endpoint may carry that a page
// cannot read unless told (the endpoint sends no MCP header of its own:
// it keeps no session).
void allowCors(std::string_view origin, HttpAnswer* a) {
  a->headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  a->headers.emplace_back(
      "Access-Control-Expose-Headers",
      "WWW-Authenticate, Retry-After, RateLimit-Policy, RateLimit");
  a->headers.emplace_back("Vary", "Origin");
}

// The headers every answer to `note`'s request carries: the caller's rate
// limit, when one applies, and for a page of an accepted origin, leave to
// read the answer and its challenge.
void decorate(const RequestNote& note, HttpAnswer* a) {
  if (!note.rate.policy.empty()) {
    a->headers.emplace_back("RateLimit-Policy", note.rate.policy);
    a->headers.emplace_back("RateLimit", note.rate.limit);
  }
  if (!note.origin.empty()) allowCors(note.origin, a);
}

// The answer to a preflight from an accepted origin: what a page may send.
HttpAnswer preflight(std::string_view methods, std::string_view headers) {
  HttpAnswer a = plainAnswer(204, "");
  a.headers.emplace_back("Access-Control-Allow-Methods", std::string(methods));
  a.headers.emplace_back("Access-Control-Allow-Headers", std::string(headers));
  a.headers.emplace_back("Access-Control-Max-Age", "600");
  return a;
}

// The token scopes the protected resource metadata lists when tokens are
// checked: each scope with the prefix, then "<prefix>all".
std::vector<std::string> scopesSupported(
    const HttpSettings& settings, const std::vector<std::string>& scopes) {
  if (settings.auth == HttpAuth::kForward) return {};
  std::vector<std::string> out;
  for (const std::string& scope : scopes)
    out.push_back(settings.scope_prefix + scope);
  out.push_back(settings.scope_prefix + "all");
  return out;
}

// The key a caller's share is kept under: its token's subject, else its
// client id, else (tokens not checked, or saying neither) a hash of the
// token, never the token itself.
std::string callerKey(std::string_view token, const TokenFacts* caller) {
  // The prefixes keep the three kinds of key apart: a client id that reads like another caller's
  // subject does not share its allowance.
  if (caller != nullptr && !caller->subject.empty())
    return "sub:" + caller->subject;
  if (caller != nullptr && !caller->client_id.empty())
    return "client:" + caller->client_id;
  return "token:" + sha256(token);
}

// The status of a JSON-RPC answer: errors of the message itself are 400;
// in the 2026 era an unknown method is 404, an internal error 500 and any
// other error 400, since the revision moves request faults into HTTP.
unsigned statusOf(std::optional<int> code, Era era) {
  // The order matters: parse and invalid-request errors are 400 in both eras, so they are settled
  // before the legacy era turns the other errors into 200, with the error told in the JSON-RPC
  // body alone.
  if (!code) return 200;
  if (*code == kParseError || *code == kInvalidRequest) return 400;
  if (era == Era::kLegacy) return 200;
  if (*code == kMethodNotFound) return 404;
  if (*code == kInternalError) return 500;
  return 400;
}

}  // namespace

std::string forLog(std::string_view s) {
  // Blanks and line breaks are replaced too, so the result cannot split a log line: "a b\n" gives
  // "a?b?". Where char is signed, bytes from 0x80 up are negative and caught by the first
  // comparison.
  std::string out(s.substr(0, kMaxLogName));
  for (char& c : out) {
    if (c <= 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

HttpAnswer plainAnswer(unsigned status, std::string text, bool close) {
  HttpAnswer a{.status = status,
               .content_type = "text/plain; charset=utf-8",
               .close = close};
  a.body.head = std::move(text);
  return a;
}

std::string HttpAnswer::head(bool close_connection,
                             bool keep_alive_header) const {
  std::string out;
  appendHead(close_connection, keep_alive_header, &out);
  return out;
}

void HttpAnswer::appendHead(bool close_connection, bool keep_alive_header,
                            std::string* out) const {
  char number[24];
  auto append_number = [&](uint64_t n) {
    const auto end = std::to_chars(number, number + sizeof number, n).ptr;
    out->append(number, end);
  };
  const std::string_view reason =
      http::obsolete_reason(static_cast<http::status>(status));
  // Reserves once for the whole head. The fixed text takes at most 95 bytes with a three-digit
  // status, a 20-digit length and the keep-alive line; each header adds 4 for its ": " and line
  // end.
  size_t size = 96 + reason.size() + content_type.size();
  for (const auto& [name, value] : headers)
    size += name.size() + value.size() + 4;
  out->reserve(out->size() + size);
  out->append("HTTP/1.1 ");
  append_number(status);
  out->push_back(' ');
  out->append(reason);
  out->append("\r\nContent-Type: ");
  out->append(content_type);
  out->append("\r\nContent-Length: ");
  // The length leaves out a final line feed, so whoever writes the body must leave it out too, or
  // the extra byte would be read as the start of the next answer.
  append_number(bodySize());
  out->append("\r\n");
  for (const auto& [name, value] : headers) {
    out->append(name);
    out->append(": ");
    out->append(value);
    out->append("\r\n");
  }
  if (close_connection) {
    out->append("Connection: close\r\n");
  } else if (keep_alive_header) {
    out->append("Connection: keep-alive\r\n");
  }
  out->append("\r\n");
}

size_t HttpAnswer::bodySize() const {
  // The last part that is not empty ends the body, so the tail is looked at first, then the body,
  // then the head. At most one line feed is taken off: "ok\n" in the head alone counts 2, and a
  // wholly empty body 0.
  size_t n = body.head.size() + body.body.size() + body.tail.size();
  const std::string& last = !body.tail.empty()   ? body.tail
                            : !body.body.empty() ? body.body
                                                 : body.head;
  if (!last.empty() && last.back() == '\n') --n;
  return n;
}

Endpoint::Endpoint(const Server& server, CallService& calls,
                   const HttpSettings& settings, HttpHooks hooks,
                   bool loopback_bound)
    : settings_(settings),
      hooks_(std::move(hooks)),
      access_(settings, loopback_bound),
      resource_(settings, scopesSupported(settings, hooks_.scopes)),
      scope_names_(hooks_.scopes.begin(), hooks_.scopes.end()),
      default_scopes_(settings.auth == HttpAuth::kForward
                          ? std::string()
                          : challengeScopes(std::vector<std::string_view>(
                                                settings.default_scopes.begin(),
                                                settings.default_scopes.end()),
                                            settings.scope_prefix)),
      calls_(calls),
      dispatcher_(server, calls) {}

// The Content-Length is written by hand and, unlike bodySize(), counts the final line feed (25
// characters and 1), so it must change together with the message.
std::string_view Endpoint::busyConnectionText() {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nContent-Length: 26\r\nRetry-After: 1\r\n"
         "Connection: close\r\n\r\ntoo many open connections\n";
}

HttpAnswer jsonError(unsigned status, std::string_view id, int code,
                     std::string_view message) {
  HttpAnswer a{.status = status};
  a.body = {.head = errorLine(id, code, message), .facts = {.error = code}};
  return a;
}

HttpAnswer Endpoint::unauthorized(bool token_sent, std::string_view why) const {
  HttpAnswer a = jsonError(401, kNullId, kTransportError,
                           text::cat({"Unauthorized: ", why}));
  // A client without a token starts with the default scopes and asks for
  // more when a tool needs them (a 403 names the scope).
  a.headers.emplace_back(
      "WWW-Authenticate",
      token_sent ? resource_.challenge("invalid_token")
      : default_scopes_.empty()
          ? resource_.challenge("")
          : resource_.challenge("", {{"scope", default_scopes_}}));
  return a;
}

HttpAnswer Endpoint::probe(std::string_view path) const {
  if (path == "/healthz") return plain(200, "ok\n");
  if (path == "/readyz") {
    // Draining is asked before the backend, so a server about to stop reports 503 even while its
    // backend is ready. /healthz stays 200 all the while.
    if (draining()) return plain(503, "draining\n");
    if (!hooks_.backend_ready()) return plain(503, "backend not ready\n");
    return plain(200, "ready\n");
  }
  // /metrics
  HttpAnswer a = plain(200, hooks_.metrics->render());
  a.content_type = prom::kContentType;
  return a;
}

std::optional<HttpAnswer> Endpoint::answerHeader(
    const RequestHeader& h, bool chunked,
    std::optional<uint64_t> length) const {
  const std::string_view path =
      pathOf(std::string_view(h.target().data(), h.target().size()));
  const http::verb verb = h.method();
  const bool has_body = chunked || (length && *length > 0);
  // Set once the Origin sent is known to be accepted: the answer may then
  // be read by that page.
  std::string_view cors_origin;
  auto finish = [&](HttpAnswer a) {
    // A body left unread would be taken for the next request.
    if (has_body) a.close = true;
    if (!cors_origin.empty()) allowCors(cors_origin, &a);
    return a;
  };
  bool repeated = false;
  const std::optional<std::string_view> origin = header(h, "Origin", &repeated);

  if (path != kMcpPath) {
    const bool read = verb == http::verb::get || verb == http::verb::head;
    if (read && (path == "/healthz" || path == "/readyz" ||
                 (path == "/metrics" && hooks_.metrics != nullptr))) {
      HttpAnswer a = probe(path);
      if (verb == http::verb::head) a.body = {};
      return finish(std::move(a));
    }
    if (!resource_.servesAt(path)) {
      return finish(plain(404, "404 page not found\n"));
    }
    // The metadata is public: any client may read it, and a page of an
    // accepted origin too, since a browser client starts there.
    if (origin && !repeated && access_.originAllowed(*origin))
      cors_origin = text::trim(*origin);
    if (verb == http::verb::options) {
      if (origin && cors_origin.empty()) {
        return finish(jsonError(403, kNullId, kTransportError,
                                "Invalid Origin: " + forLog(*origin)));
      }
      HttpAnswer a = preflight("GET, HEAD", "MCP-Protocol-Version");
      a.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
      return finish(std::move(a));
    }
    if (!read) {
      HttpAnswer a = plain(405, "405 method not allowed\n");
      a.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
      return finish(std::move(a));
    }
    HttpAnswer a{.status = 200};
    if (verb == http::verb::get) a.body.head = resource_.document();
    return finish(std::move(a));
  }

  // DNS rebinding: a page of a foreign site must not reach the endpoint.
  const std::optional<std::string_view> host = header(h, "Host", &repeated);
  if (repeated) {
    return finish(jsonError(400, kNullId, kTransportError,
                            "Bad Request: Origin or Host sent twice"));
  }
  if (!host && h.version() >= 11) {
    return finish(jsonError(400, kNullId, kTransportError,
                            "Bad Request: missing Host header"));
  }
  if (host && !access_.hostAllowed(*host)) {
    return finish(jsonError(403, kNullId, kTransportError,
                            "Invalid Host: " + forLog(*host)));
  }
  if (origin && !access_.originAllowed(*origin)) {
    return finish(jsonError(403, kNullId, kTransportError,
                            "Invalid Origin: " + forLog(*origin)));
  }
  // From here on every answer may be read by the page that sent it.
  if (origin) cors_origin = text::trim(*origin);
  if (verb == http::verb::options && origin) {
    return finish(
        preflight("POST",
                  "Authorization, Content-Type, Accept, MCP-Protocol-Version, "
                  "Mcp-Method, Mcp-Name, Last-Event-ID"));
  }
  if (verb != http::verb::post) {
    HttpAnswer a =
        jsonError(405, kNullId, kTransportError, "Method not allowed.");
    a.headers.emplace_back("Allow", "POST");
    return finish(std::move(a));
  }
  // The reader refused every other framing; a POST without a length may
  // have meant a body a proxy in front framed otherwise.
  if (!chunked && !length) {
    return finish(plainAnswer(411, "411 Length Required\n", /*close=*/true));
  }
  if (length && *length > settings_.max_body) {
    return finish(jsonError(413, kNullId, kTransportError,
                            "Request body too large: at most " +
                                std::to_string(settings_.max_body) + " bytes"));
  }

  // Each caller brings its own token, once: a front end that kept another
  // of two would name another caller than the backend is told.
  bool authorization_repeated = false;
  const std::string_view authorization =
      header(h, "Authorization", &authorization_repeated).value_or("");
  if (authorization_repeated) {
    return finish(jsonError(400, kNullId, kTransportError,
                            "Bad Request: Authorization sent twice"));
  }
  if (authorization.empty()) {
    return finish(unauthorized(false, "a bearer token is required"));
  }
  if (!bearerToken(authorization)) {
    return finish(unauthorized(true, "malformed bearer token"));
  }

  const std::string_view content_type = field(h, http::field::content_type);
  if (!text::iequals(mediaType(content_type), "application/json")) {
    return finish(jsonError(
        415, kNullId, kTransportError,
        "Unsupported Media Type: Content-Type must be application/json"));
  }
  if (std::optional<std::string_view> accept =
          fieldValue(h, http::field::accept);
      accept && !acceptsJson(*accept)) {
    return finish(
        jsonError(406, kNullId, kTransportError,
                  "Not Acceptable: Client must accept application/json"));
  }
  return std::nullopt;
}

void Endpoint::checkToken(const RequestHeader& header, CheckDone done) const {
  const std::optional<std::string_view> token =
      bearerToken(field(header, http::field::authorization));
  // Needs a verifier, so call this just when checksTokens() is true. The callback may run on
  // another thread after this returns, so it captures the metrics pointer and `done` by value and
  // not `this`. The check is counted before the outcome is moved on.
  hooks_.verifier->check(
      token.value_or(""),
      [metrics = hooks_.metrics, done = std::move(done)](CheckOutcome o) {
        if (metrics != nullptr) metrics->tokenCheck(o.kind);
        done(std::move(o));
      });
}

void Endpoint::allowOrigin(const RequestHeader& h, HttpAnswer* a) const {
  bool repeated = false;
  const std::optional<std::string_view> origin = header(h, "Origin", &repeated);
  if (origin && !repeated && access_.originAllowed(*origin))
    allowCors(text::trim(*origin), a);
}

HttpAnswer Endpoint::tokenRefused(const RequestHeader& header,
                                  const CheckOutcome& outcome) const {
  HttpAnswer a;
  if (outcome.kind == CheckOutcome::Kind::kUnavailable) {
    a = jsonError(503, kNullId, kTransportError,
                  "Service Unavailable: the token could not be checked; "
                  "retry later");
    a.headers.emplace_back("Retry-After",
                           outcome.retry_after > 0
                               ? std::to_string(outcome.retry_after)
                               : std::string("5"));
  } else if (outcome.kind == CheckOutcome::Kind::kForbidden) {
    a = jsonError(403, kNullId, kTransportError,
                  text::cat({"Forbidden: ", outcome.description}));
  } else {
    a = jsonError(401, kNullId, kTransportError,
                  text::cat({"Unauthorized: ", outcome.description}));
    a.headers.emplace_back(
        "WWW-Authenticate",
        resource_.challenge("invalid_token",
                            {{"error_description", outcome.description}}));
  }
  // The body was never read.
  a.close = true;
  allowOrigin(header, &a);
  return a;
}

std::optional<HttpAnswer> Endpoint::scopeRefusal(
    const Envelope& env, std::string_view tool,
    const TokenFacts& caller) const {
  auto admitting = hooks_.tool_scopes.find(tool);
  // An unknown tool is answered as such by the dispatcher.
  if (admitting == hooks_.tool_scopes.end()) return std::nullopt;
  const ToolScopeGrant granted =
      grantedToolScopes(caller.scopes, settings_.scope_prefix, scope_names_);
  if (granted.all) return std::nullopt;
  for (const std::string& scope : admitting->second) {
    if (std::find(granted.scopes.begin(), granted.scopes.end(), scope) !=
        granted.scopes.end()) {
      return std::nullopt;
    }
  }
  // The challenge asks for the narrowest scope that admits the tool, so a
  // client that steps up gains that much and no more; the message names
  // the others too.
  std::vector<std::string_view> others(admitting->second.begin(),
                                       admitting->second.end());
  others.push_back("all");
  const std::string needed =
      challengeScopes({others.front()}, settings_.scope_prefix);
  others.erase(others.begin());
  HttpAnswer a =
      jsonError(403, env.id, kTransportError,
                text::cat({"Forbidden: the token's scopes do not admit tool ",
                           forLog(tool), "; it needs ", needed,
                           others.empty() ? "" : " (or one of: ",
                           challengeScopes(others, settings_.scope_prefix),
                           others.empty() ? "" : ")"}));
  a.headers.emplace_back(
      "WWW-Authenticate",
      resource_.challenge("insufficient_scope",
                          {{"scope", needed},
                           {"error_description",
                            "the token's scopes do not admit this tool"}}));
  return a;
}

std::optional<HttpAnswer> Endpoint::rateRefusal(const Envelope& env,
                                                std::string_view token,
                                                const TokenFacts* caller,
                                                RequestNote* note) const {
  // take() counts this call against the share, so it must run once per tools/call. The note is
  // filled before the decision is looked at, since both the admitted answer and the 429 get their
  // limit headers from it through decorate().
  const RateDecision decision = hooks_.rate->take(callerKey(token, caller));
  note->rate = rateLimitHeaders(hooks_.rate->policy(), decision);
  if (decision.allowed) return std::nullopt;
  if (hooks_.metrics != nullptr) hooks_.metrics->rateLimited();
  HttpAnswer a = jsonError(
      429, env.id, kTransportError,
      "Too Many Requests: this caller's share of tool calls is used up; "
      "retry later");
  a.headers.emplace_back("Retry-After", note->rate.retry_after);
  return a;
}

std::optional<HttpAnswer> Endpoint::answer(
    Request& request,
    const std::function<std::shared_ptr<HttpCall>(std::string token)>&
        make_call,
    const TokenFacts* caller, std::string_view backend_token,
    RequestNote* note) {
  const std::string& body = request.body();
  bool origin_repeated = false;
  if (std::optional<std::string_view> origin =
          header(request, "Origin", &origin_repeated)) {
    note->origin = std::string(text::trim(*origin));
  }
  auto done = [&](HttpAnswer a) {
    decorate(*note, &a);
    return a;
  };
  // One message a POST: a batch is refused whole, unread.
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && body[first] == '[') {
    return done(jsonError(400, kNullId, kInvalidRequest,
                          "Invalid Request: the body must be a single "
                          "JSON-RPC message, not a batch"));
  }
  Envelope env;
  if (std::optional<Answer> fault = decodeEnvelope(body, &env)) {
    HttpAnswer a{.status = 400};
    a.body = {.head = std::move(fault->line), .facts = fault->facts};
    return done(std::move(a));
  }
  // What the call needs is in the envelope now: the text goes before the
  // call makes more of it.
  const size_t body_size = body.size();
  std::string().swap(request.body());
  note->method = forLog(env.method);
  bool repeated = false;
  McpHeaders headers{
      .protocol_version = header(request, "MCP-Protocol-Version", &repeated),
      .method = header(request, "Mcp-Method", &repeated),
      .name = header(request, "Mcp-Name", &repeated)};
  headers.repeated = repeated;
  if (env.is_response) {
    // A 2026-era message must be a request or a notification.
    if (headers.protocol_version &&
        text::trim(*headers.protocol_version) == kModernProtocolVersion) {
      return done(jsonError(400, env.id, kInvalidRequest,
                            "Invalid Request: the body must be a single "
                            "request or notification"));
    }
    return done(plain(202, ""));
  }
  // Notifications change nothing here: there is no session to initialize,
  // and a cancellation could name another caller's request by its id.
  if (env.is_notification) return done(plain(202, ""));

  // The era and what the request asks for are decided here, once, for the
  // header checks, the refusals and the dispatch.
  EraCheck era = checkEra(env);
  const Target target = dispatcher_.target(env);
  note->era = era.era;
  note->tool_call = target.toolCall();
  if (std::optional<HttpFault> fault = checkMcpHeaders(env, headers, era)) {
    HttpAnswer a{.status = fault->status};
    a.body = {.head = std::move(fault->body.line), .facts = fault->body.facts};
    return done(std::move(a));
  }
  // A tools/call refused from here on still counts as a call of its tool.
  auto refused = [&](HttpAnswer a) {
    a.body.facts.tool = target.toolName();
    return done(std::move(a));
  };
  std::optional<std::string_view> token =
      bearerToken(field(request, http::field::authorization));
  if (note->tool_call) {
    note->tool = forLog(target.asked);
    if (caller != nullptr) {
      if (std::optional<HttpAnswer> a =
              scopeRefusal(env, target.asked, *caller))
        return refused(*std::move(a));
    }
    // Local tools count too: the share is of the endpoint's work.
    if (hooks_.rate != nullptr) {
      if (std::optional<HttpAnswer> a =
              rateRefusal(env, token.value_or(""), caller, note)) {
        return refused(*std::move(a));
      }
    }
  }

  // A checked caller's own token stays here: the backend gets the one the
  // check gave for it.
  std::shared_ptr<HttpCall> call = make_call(
      std::string(caller != nullptr ? backend_token : token.value_or("")));
  dispatcher_.dispatchRequest(&env, body_size, call, std::move(era), target,
                              traceCarrier(request));
  if (!call->immediate()) return std::nullopt;  // answered later
  Answer& now = *call->immediate();
  return answerFor({.head = std::move(now.line), .facts = now.facts}, *note);
}

void Endpoint::abandon(HttpCall& call) {
  call.abandon();
  calls_.abandon(call);
}

HttpAnswer Endpoint::answerFor(AnswerParts parts,
                               const RequestNote& note) const {
  const AnswerFacts& facts = parts.facts;
  HttpAnswer a{.status = statusOf(facts.error, note.era)};
  if (facts.outcome == CallOutcome::kBusy) {
    a.status = 503;
    a.headers.emplace_back("Retry-After", "1");
  } else if (facts.outcome == CallOutcome::kUnauthorized) {
    a = unauthorized(true, "");
    a.headers.back().second.append(
        ", error_description=\"the backend refused the token\"");
  }
  a.body = std::move(parts);
  decorate(note, &a);
  return a;
}

}  // namespace halvoro::mcp
