#ifndef HALVORO_CMD_MCP_DISPATCH_DISPATCHER_H_
#define HALVORO_CMD_MCP_DISPATCH_DISPATCHER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/era.h"
#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/protocol/envelope.h"
#include "cmd/mcp/protocol/outbox.h"
#include "cmd/mcp/trace/mcp_spans.h"

namespace halvoro::mcp {

struct Method;

// What a request asks for, looked up once for all who need it. Borrows the
// request's params (`asked`) and the server's tool table.
struct Target {
  const Method* method = nullptr;  // its row of the method table, if any
  // For a tools/call: params.name as sent (empty when absent or not a
  // string), and the served tool of that name (null when there is none).
  std::string_view asked = {};
  const Server::ToolTable::value_type* tool = nullptr;

  bool toolCall() const;
  // The served tool's name, as the tool table holds it; empty when none.
  std::string_view toolName() const {
    return tool != nullptr ? std::string_view(tool->first) : std::string_view();
  }
};

// The MCP methods, whatever carries the messages: a transport hands in one
// message at a time with the outbox its answers go to, and gets exactly one
// answer or none out of it. Every method but a backend tool call is
// answered before dispatch() returns; a backend tool call is admitted to
// the call service and answered later, from another thread, through the
// same outbox. Which methods exist, in which era, with which params, is the
// method table's (findMethod()).
//
// Both eras are served side by side, each request in the era it claims
// (see checkEra()); the dispatcher keeps no state between messages. A tool
// call's arguments are checked against the tool's input schema before its
// handler runs: arguments that fail are answered with an error result.
//
// Thread safety: dispatch() and tooLarge() may be called from several
// threads at once (the server and the calls are shared safely), but the
// calls for one outbox must come from one thread at a time, and reply()
// runs on the calling thread.
class Dispatcher {
 public:
  // `server` and `calls` must outlive the dispatcher and every call it
  // admits.
  Dispatcher(const Server& server, CallService& calls)
      : server_(server), calls_(calls) {}

  // Handles one message: the text of one line (or body), all of its bytes.
  // Gives the call the transport must wait for before it reads on, when
  // the calls' overload policy runs a call that found the queue full on
  // this thread (see CallService::admit()); null otherwise.
  std::shared_ptr<PendingCall> dispatch(std::string_view message,
                                        const std::shared_ptr<Outbox>& out);

  // What `env` asks for.
  Target target(const Envelope& env) const;

  // Handles one request that the transport decoded itself: `env` is neither
  // a notification nor a response, and `size` is the length of its message.
  // `era` is its era, decided once (checkEra()), and `target` what it asks
  // for (target()), both by the transport that needed them first. Answers
  // and returns as dispatch() does; `env` may be emptied. While traces are
  // recorded, the request gets a server span, continuing the trace context
  // of its params._meta or of `carrier` (what the transport knows: the HTTP
  // headers).
  std::shared_ptr<PendingCall> dispatchRequest(
      Envelope* env, size_t size, const std::shared_ptr<Outbox>& out,
      EraCheck era, const Target& target, const trace::Carrier& carrier = {});

  // Answers a message the transport did not read because it is larger than
  // `limit` bytes; `prefix` is its beginning, from which its id is taken
  // when it can be.
  void tooLarge(std::string_view prefix, size_t limit, Outbox& out);

  // The answers to the methods other than tools/call.
  Answer answerInitialize(const Envelope& env) const;
  Answer answerDiscover(const Envelope& env) const;
  Answer answerToolsList(const Envelope& env, const EraCheck& era) const;

 private:
  using SpanPtr = std::unique_ptr<trace::Span>;
  // Routes a request whose span (null unless traced) is `span`.
  // (By reference: when traces are off, nothing more than before is moved.)
  std::shared_ptr<PendingCall> route(Envelope* env, size_t size,
                                     const std::shared_ptr<Outbox>& out,
                                     EraCheck& era, const Target& target,
                                     SpanPtr& span);
  std::shared_ptr<PendingCall> callTool(Envelope* env, size_t size,
                                        const std::shared_ptr<Outbox>& out,
                                        const EraCheck& era,
                                        const Target& target, SpanPtr& span);
  // True when a request of `era` gets typed results.
  bool typed(const EraCheck& era) const;
  // Ends `span` (if any) with what `answer` says, then replies.
  static void reply(Outbox& out, Answer&& answer, SpanPtr& span);
  // The request span of `env`, for the tracer.
  SpanPtr startSpan(trace::Tracer& tracer, const Envelope& env,
                    const Target& target, const trace::Carrier& carrier) const;
  // What a result of `era` carries besides its own members.
  ResultFrame frame(const EraCheck& era) const;
  // A whole 2026-era result: `members` (without braces) framed.
  Answer modernResult(const Envelope& env, std::string_view members) const;

  const Server& server_;
  CallService& calls_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_DISPATCH_DISPATCHER_H_
