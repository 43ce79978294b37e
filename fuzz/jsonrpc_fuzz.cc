// Input lines through the dispatcher, in process: the bytes are what the
// host writes (any number of lines, any bytes), split into lines as the
// stdio transport splits them and dispatched to a server with test tools of
// every kind, one of them with a schema that the input check holds the
// arguments against; the lines may claim either protocol era. Every answer must
// be one whole JSON-RPC answer without line breaks, at most one a line, and
// every call admitted must be answered by the time the input is done.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/mcp/dispatch/dispatcher.h"
#include "cmd/mcp/tools/args.h"
#include "fuzz/fuzz_target.h"
#include "nlohmann/json.hpp"

namespace {

using halvoro::mcp::AnswerParts;
using halvoro::mcp::Args;
using halvoro::mcp::AsyncHandler;
using halvoro::mcp::LocalHandler;
using halvoro::mcp::ToolCallPtr;
using halvoro::mcp::ToolResult;
using nlohmann::json;

const halvoro::mcp::Server& server() {
  static const halvoro::mcp::Server* s = [] {
    auto* s = new halvoro::mcp::Server("halvoro", "5.2.0");
    s->AddTool({.name = "echo", .description = "Echoes text"},
               LocalHandler([](const json& arguments) {
                 return halvoro::mcp::textResult(Args(arguments).str("text"));
               }));
    s->AddTool(
        {.name = "note",
         .description = "Notes a text",
         .params =
             {{.name = "text", .description = "What to note", .required = true},
              {.name = "count", .type = "number", .description = "How often"}}},
        LocalHandler([](const json& arguments) {
          return halvoro::mcp::textResult(Args(arguments).str("text"));
        }));
    s->AddTool({.name = "fail", .description = "Fails"},
               LocalHandler([](const json&) {
                 return halvoro::mcp::errorResult("no such task");
               }));
    s->AddTool({.name = "throw", .description = "Throws"},
               LocalHandler([](const json&) -> ToolResult {
                 throw std::runtime_error("bug");
               }));
    // Backend-style tools that end their call at once, or throw first.
    s->AddTool(
        {.name = "later", .description = "Ends its call"},
        AsyncHandler([](const json& arguments, const ToolCallPtr& call) {
          if (Args(arguments).str("text") == "throw")
            throw std::runtime_error("bug");
          call->finish(halvoro::mcp::textResult(Args(arguments).str("text")));
        }));
    return s;
  }();
  return *s;
}

class Collect final : public halvoro::mcp::Outbox {
 public:
  void reply(halvoro::mcp::Answer answer) override {
    FUZZ_CHECK(answer.line.find('\n') == std::string::npos);
    answers.push_back(std::move(answer));
  }
  void replyLater(AnswerParts parts) override {
    std::string line = parts.head + parts.body + parts.tail;
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    line.pop_back();
    reply({.line = std::move(line), .facts = parts.facts});
  }
  bool gone() const override { return false; }
  std::vector<halvoro::mcp::Answer> answers;
};

}  // namespace

HALVORO_FUZZ_TARGET(jsonrpc) {
  halvoro::mcp::CallService calls({}, halvoro::mcp::Overload::kRunOnCaller);
  halvoro::mcp::Dispatcher dispatcher(server(), calls);
  auto out = std::make_shared<Collect>();
  size_t lines_in = 0;
  for (size_t pos = 0; pos < data.size();) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    ++lines_in;
    // Every tool here answers at once: nothing runs on the caller.
    FUZZ_CHECK(dispatcher.dispatch(data.substr(pos, nl - pos), out) == nullptr);
    pos = nl + 1;
  }
  FUZZ_CHECK(calls.idle(false));
  FUZZ_CHECK(out->answers.size() <= lines_in);
  for (const halvoro::mcp::Answer& a : out->answers) {
    const json answer =
        json::parse(a.line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(answer.is_object());
    FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0");
    FUZZ_CHECK(answer.contains("id"));
    FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
    // What the answer says of itself is what it is.
    if (answer.contains("error")) {
      FUZZ_CHECK(a.facts.error == answer["error"].value("code", 0));
    } else {
      FUZZ_CHECK(!a.facts.error.has_value());
      FUZZ_CHECK(a.facts.tool_error ==
                 answer["result"].value("isError", false));
    }
  }
}
