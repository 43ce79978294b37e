#ifndef HALVORO_CMD_MCP_PROTOCOL_TOOL_H_
#define HALVORO_CMD_MCP_PROTOCOL_TOOL_H_

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/mcp/trace/span.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {

// What a successful result holds as data besides its text (the
// structuredContent of a call whose client takes typed results; see
// ResultFrame::structured). Its shape is the tool's output schema
// (ToolDef::output_schema).
enum class ResultData {
  kNone,
  // The text itself, as a JSON string: a tool whose answer is prose.
  kText,
  // The text is JSON text (`escaped` unset), and the data is that value:
  // the same bytes serve both.
  kJson,
  // ToolResult::data holds the data as JSON text (a task's record beside
  // its UFN text).
  kOwn,
};

// The result of one tool call: exactly one text item, and an error flag that
// marks a failure of the tool's own work (never a protocol fault).
struct ToolResult {
  std::string text = {};
  bool is_error = false;
  // `text` is held already escaped: the bytes that jsonw::AppendString
  // writes between the quotes for the text itself. A large answer is then
  // rendered once, straight into the form its answer line carries.
  bool escaped = false;
  // The backend refused the caller's token (Unauthenticated): an HTTP
  // caller is told to authenticate again.
  bool token_refused = false;
  // An error result carries none, whatever this says.
  ResultData data_kind = ResultData::kNone;
  std::string data = {};  // for ResultData::kOwn
};

// A prose answer: its data is the text itself.
inline ToolResult textResult(std::string text) {
  return {.text = std::move(text), .data_kind = ResultData::kText};
}
inline ToolResult errorResult(std::string message) {
  return {.text = std::move(message), .is_error = true};
}

// One parameter of a tool's input schema.
struct ParamDef {
  std::string name = {};
  std::string type = "string";  // "string" or "number"
  std::string description = {};
  bool required = false;
};

// The four MCP tool hints, with the values a new definition starts from.
struct ToolHints {
  bool read_only = false;
  bool destructive = true;
  bool idempotent = false;
  bool open_world = true;
};

struct ToolDef {
  std::string name = {};
  std::string description = {};
  std::vector<ParamDef> params = {};  // in declaration order
  ToolHints hints = {};
  // The JSON Schema of the data its successful results carry (see
  // ResultData), as compact JSON text; empty: none. Offered only to clients
  // that take typed results.
  std::string output_schema = {};
};

// One tool call in progress, as the work started for it sees it. The work
// ends it exactly once with finish() or fail(), from any thread; a call the
// host cancelled (or that serving gave up on) may also be left unfinished,
// since nothing more is written for it.
class ToolCall {
 public:
  virtual ~ToolCall() = default;

  // Answers the call with `result`. Only the first finish() or fail() counts.
  virtual void finish(ToolResult result) = 0;
  // Answers the call with an internal error: a bug, not a tool failure.
  virtual void fail(std::string message) = 0;
  // Installs what stops the work now under way, replacing any earlier one;
  // nullptr clears it. When the call is already cancelled, `stop` runs at
  // once. `stop` runs under a lock of the call: it may only signal the work
  // (cancel a backend call), never wait for it or finish the call.
  virtual void onCancel(std::function<void()> stop) = 0;
  // True once the call is cancelled: work not yet started should not start.
  virtual bool cancelled() const = 0;
  // The token the call's backend calls carry when the caller brought its
  // own (see Outbox::callerToken()); null: the program's own token.
  virtual const std::string* callerToken() const { return nullptr; }
  // True when the call's answer carries the result's data (the client takes
  // typed results): a handler that renders its data only on demand renders
  // it then.
  virtual bool structured() const { return false; }
  // The span of the request while traces are recorded (the backend calls
  // made for it are its children); null otherwise.
  virtual const trace::Span* traceSpan() const { return nullptr; }
};

using ToolCallPtr = std::shared_ptr<ToolCall>;

// A local handler answers at once from the call's `arguments` (untouched
// JSON of any type, null when absent). It does no I/O and never fails the
// request. It may run on several threads at once.
using LocalHandler = std::function<ToolResult(const nlohmann::json& arguments)>;

// A handler whose work waits on something (the backend): it starts the work
// and returns at once; the work ends `call` later. `arguments` is only
// borrowed for the duration of the start.
using AsyncHandler =
    std::function<void(const nlohmann::json& arguments, ToolCallPtr call)>;

using ToolHandler = std::variant<LocalHandler, AsyncHandler>;

// Runs `work`. An exception escaping it is a bug in a handler or a library,
// not a failure of the tool's work: `fault` gets its text (answered as an
// internal error) instead of the program ending. The one last-resort catch
// around handler code, on whatever thread it runs.
template <typename Work, typename Fault>
void lastResort(Work&& work, Fault&& fault) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (const std::exception& e) {
    std::forward<Fault>(fault)(e.what());
  } catch (...) {
    std::forward<Fault>(fault)("unknown exception");
  }
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_TOOL_H_
