#ifndef HALVORO_CMD_MCP_HTTP_ENDPOINT_H_
#define HALVORO_CMD_MCP_HTTP_ENDPOINT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boost/beast/http/fields.hpp"
#include "boost/beast/http/message.hpp"
#include "boost/beast/http/string_body.hpp"
#include "cmd/mcp/auth/outcome.h"
#include "cmd/mcp/auth/rate.h"
#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/dispatcher.h"
#include "cmd/mcp/dispatch/era.h"
#include "cmd/mcp/http/access.h"
#include "cmd/mcp/http/http_server.h"
#include "cmd/mcp/http/http_settings.h"
#include "cmd/mcp/http/protected_resource.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/outbox.h"

namespace halvoro::mcp {

// One answer to an HTTP request, before it is written. The body is a
// JSON-RPC answer in parts (see AnswerParts) or a plain text; a trailing line
// feed of the last part is not sent.
struct HttpAnswer {
  unsigned status = 200;
  std::string_view content_type = "application/json";
  std::vector<std::pair<std::string_view, std::string>> headers = {};
  AnswerParts body = {};
  // The connection closes after this answer (a request whose body was
  // never read, or a refused one).
  bool close = false;

  // The status line and headers, with Content-Length and, when asked,
  // "Connection: close"; `keep_alive_header` adds "Connection: keep-alive"
  // (an HTTP/1.0 client that asked for it).
  std::string head(bool close_connection, bool keep_alive_header) const;
  void appendHead(bool close_connection, bool keep_alive_header,
                  std::string* out) const;
  size_t bodySize() const;
};

// The longest name (method, tool, caller) a log line shows.
inline constexpr size_t kMaxLogName = 64;
// `s` cut to kMaxLogName bytes, anything but printable ASCII as '?'.
std::string forLog(std::string_view s);

// A plain-text answer.
HttpAnswer plainAnswer(unsigned status, std::string text, bool close = false);

// An answer whose body is the JSON-RPC error `code` for request `id`.
HttpAnswer jsonError(unsigned status, std::string_view id, int code,
                     std::string_view message);

// What the server knows of one request while it is served, for its log
// line and its status.
struct RequestNote {
  std::string method = {};  // the MCP method, cut and cleaned for the log
  bool tool_call = false;   // the method is tools/call
  std::string tool = {};    // the tool of a tools/call, cut and cleaned
  std::string origin = {};  // the Origin sent (and accepted), if any
  // The subject (else client id) of a checked token, cleaned for the log;
  // never the token.
  std::string caller = {};
  Era era = Era::kLegacy;
  // The caller's rate limit, when one applies, for the answer's headers.
  RateLimitHeaders rate = {};
};

// A request's header fields live in memory of the request's own (see
// RequestReader), all given back at once with it.
using RequestFields =
    boost::beast::http::basic_fields<std::pmr::polymorphic_allocator<char>>;
using Request =
    boost::beast::http::request<boost::beast::http::string_body, RequestFields>;
using RequestHeader = boost::beast::http::request_header<RequestFields>;

// The answers of one MCP request that waits on the backend: its outbox. The
// transport gives each request one; the answer made later reaches
// `deliver` on whatever thread ended the call.
class HttpCall final : public Outbox {
 public:
  HttpCall(std::string token, std::function<void(AnswerParts)> deliver)
      : token_(std::move(token)), deliver_(std::move(deliver)) {}

  void reply(Answer answer) override { immediate_ = std::move(answer); }
  void replyLater(AnswerParts parts) override { deliver_(std::move(parts)); }
  bool gone() const override { return gone_.load(std::memory_order_acquire); }
  const std::string* callerToken() const override { return &token_; }

  // The answer made during dispatch, if any.
  std::optional<Answer>& immediate() { return immediate_; }
  // Nobody waits for the answer any more.
  void abandon() { gone_.store(true, std::memory_order_release); }

 private:
  const std::string token_;
  const std::function<void(AnswerParts)> deliver_;
  std::optional<Answer> immediate_;  // dispatching thread only
  std::atomic<bool> gone_{false};
};

// The HTTP face of the MCP server, apart from sockets: which requests are
// refused on their header, and how a request with its body is answered.
// Thread safety: any thread may call any method.
class Endpoint {
 public:
  // `server` and `calls` must outlive the endpoint.
  Endpoint(const Server& server, CallService& calls,
           const HttpSettings& settings, HttpHooks hooks, bool loopback_bound);

  // The answer to a request known by its header alone (probes, refusals,
  // anything but an MCP POST that passed every header check); nullopt when
  // its body is to be read and handed to answer(). The header's framing
  // has passed RequestReader's checks.
  std::optional<HttpAnswer> answerHeader(const RequestHeader& header,
                                         bool chunked,
                                         std::optional<uint64_t> length) const;

  // True when each caller's token is checked (jwt, introspect) before its
  // body is read: with checkToken(), then tokenRefused() or answer().
  bool checksTokens() const { return hooks_.verifier != nullptr; }
  // Checks the bearer token of a header that answerHeader() let through;
  // `done` as Verifier::check() says (maybe on this thread, before this
  // returns; else later, on another).
  void checkToken(const RequestHeader& header, CheckDone done) const;
  // The answer to the request of `header` whose token did not pass: 401
  // with error="invalid_token", 403 when no token for the backend was
  // issued for it, or 503 when it could not be checked.
  HttpAnswer tokenRefused(const RequestHeader& header,
                          const CheckOutcome& outcome) const;
  // Lets the page that sent `header` read `a`, when its Origin is accepted:
  // for an answer made elsewhere (a refusal of the body's reader).
  void allowOrigin(const RequestHeader& header, HttpAnswer* a) const;

  // The answer to a POST to /mcp whose header answerHeader() let through,
  // or nullopt when `call` answers later (through `deliver`). Fills `note`.
  // The request's body is freed once it is decoded.
  // `make_call` gives the outbox for the token the backend calls carry.
  // `caller`: what its checked token says (null when tokens are not
  // checked); a tools/call its scopes do not admit is refused with 403.
  // `backend_token`: what the check gave for the backend calls (with
  // `caller` only; otherwise they carry the caller's own token).
  std::optional<HttpAnswer> answer(
      Request& request,
      const std::function<std::shared_ptr<HttpCall>(std::string token)>&
          make_call,
      const TokenFacts* caller, std::string_view backend_token,
      RequestNote* note);

  // The answer that carries a JSON-RPC answer of `note`'s request: its
  // status and challenge follow from the answer's facts.
  HttpAnswer answerFor(AnswerParts parts, const RequestNote& note) const;

  // The caller of `call` went away: the call is dropped if it waits for a
  // place, cancelled if it runs, and answers nobody.
  void abandon(HttpCall& call);

  // The answer when too many connections are open.
  static std::string_view busyConnectionText();

  HttpMetrics* metrics() const { return hooks_.metrics; }
  bool backendReady() const { return hooks_.backend_ready(); }
  void startDraining() { draining_.store(true, std::memory_order_release); }
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  CallService& calls() { return calls_; }

 private:
  HttpAnswer unauthorized(bool token_sent, std::string_view why) const;
  HttpAnswer probe(std::string_view path) const;
  // 403 for a tools/call of `tool` that the token's scopes do not admit;
  // nullopt when they do.
  std::optional<HttpAnswer> scopeRefusal(const Envelope& env,
                                         std::string_view tool,
                                         const TokenFacts& caller) const;
  // 429 when the caller has used its share; nullopt (and the headers in
  // `note`) when not.
  std::optional<HttpAnswer> rateRefusal(const Envelope& env,
                                        std::string_view token,
                                        const TokenFacts* caller,
                                        RequestNote* note) const;

  const HttpSettings& settings_;
  const HttpHooks hooks_;
  const Access access_;
  const ProtectedResource resource_;
  const std::vector<std::string_view> scope_names_;  // of hooks_.scopes
  // What a request without a token is told to ask for (scope="…"); empty:
  // nothing.
  const std::string default_scopes_;
  CallService& calls_;
  Dispatcher dispatcher_;
  std::atomic<bool> draining_{false};
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_ENDPOINT_H_
