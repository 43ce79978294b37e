#ifndef HALVORO_CMD_MCP_PROTOCOL_OUTBOX_H_
#define HALVORO_CMD_MCP_PROTOCOL_OUTBOX_H_

#include <string>
#include <string_view>

#include "cmd/mcp/protocol/answers.h"

namespace halvoro::mcp {

// Where the answers to one peer's messages go: the one thing a transport
// implements for the dispatcher. Stdio has one outbox for the whole run; a
// transport with a request per message would have one per request.
class Outbox {
 public:
  virtual ~Outbox() = default;

  // An answer made while a message is dispatched, on the thread that called
  // Dispatcher::dispatch(): one line, without its line feed.
  virtual void reply(Answer answer) = 0;

  // The answer of a tool call that ended after its dispatch: one whole line,
  // line feed included, in parts. May be called from any thread, at the same
  // time as reply() and as other calls' answers; each call answers at most
  // once.
  virtual void replyLater(AnswerParts parts) = 0;

  // Writes the answers reply() gathered so far, for a transport that gathers
  // them (stdio); false when they cannot be written.
  virtual bool flush() { return true; }

  // True once the peer can no longer be answered: no call starts for it
  // after that, since nobody would learn what it did. Never blocks.
  virtual bool gone() const = 0;

  // The token of the caller these answers go to, when the transport
  // authenticates each caller (HTTP): the backend calls made for its
  // messages carry that token and never the program's own. Null: the
  // program's own token (stdio, where the one peer is whoever started us).
  virtual const std::string* callerToken() const { return nullptr; }
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_OUTBOX_H_
