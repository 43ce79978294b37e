/*
 * Tests the dispatcher end to end with JSON text: a message goes in as a client would send it, and
 * the exact answer text comes back through a recording outbox. The fixture serves three small
 * tools, one of which holds its calls open, so a test decides when a delayed answer is sent or
 * leaves calls unfinished to fill the queue. Most tables pair a request with its whole expected
 * answer, which means that a change in member order or escaping fails them as surely as a wrong
 * value does.
 */
#include "cmd/mcp/dispatch/dispatcher.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// Keeps immediate and delayed answers in separate lists, so a test can tell which path an answer
// took. Each text and its facts are pushed together and share an index, as long as a test that
// clears one list and reads the other clears both.
class FakeOutbox final : public Outbox {
 public:
  void reply(Answer answer) override {
    now.push_back(answer.line);
    now_facts.push_back(answer.facts);
  }
  void replyLater(AnswerParts parts) override {
    // The lock is here because a delayed answer may come from another thread. The immediate lists
    // need none, since reply() runs on the thread that called dispatch().
    std::lock_guard<std::mutex> lock(mu);
    // The joined parts include the closing newline, so expected texts in `later` end with "\n"
    // while those in `now` do not.
    later.push_back(parts.head + parts.body + parts.tail);
    later_facts.push_back(parts.facts);
  }
  bool gone() const override { return false; }

  std::vector<std::string> now;
  std::vector<AnswerFacts> now_facts;
  std::mutex mu;
  std::vector<std::string> later;
  std::vector<AnswerFacts> later_facts;
};

// What the facts of an answer must say of its text.
void expectFactsOf(const std::string& line, const AnswerFacts& facts) {
  SCOPED_TRACE(line);
  // The leading comma and the nesting tie the match to the envelope's own error member, so a
  // result that merely mentions an error is not taken for one.
  const size_t code = line.find(R"(,"error":{"code":)");
  if (code == std::string::npos) {
    EXPECT_EQ(facts.error, std::nullopt);
  } else {
    // The searched text is 17 characters long, so the substring starts at the number itself.
    // std::stoi stops at the first character that is no digit: from `-32602,"message"` it reads
    // -32602.
    EXPECT_EQ(facts.error, std::stoi(line.substr(code + 17)));
  }
  // Checked in both directions: the flag must be set when the text says isError and clear when it
  // does not.
  EXPECT_EQ(facts.tool_error, line.find(R"("isError":true)") != line.npos);
}

class DispatcherTest : public testing::Test {
 protected:
  DispatcherTest() : server_("halvoro", "5.2.0") {
    // This tool declares no parameters yet reads `text`, so the tests that send it a text also
    // show that an undeclared argument reaches the handler.
    server_.AddTool({.name = "echo", .description = "Echoes"},
                    LocalHandler([](const nlohmann::json& args) {
                      return textResult(args.value("text", ""));
                    }));
    // The one tool with declared parameters and an output schema. The tests for argument checks
    // and for structured results rest on it: `text` is required, `times` is optional and must be a
    // number.
    server_.AddTool(
        {.name = "note",
         .description = "Notes a text",
         .params =
             {{.name = "text", .description = "What to note", .required = true},
              {.name = "times", .type = "number", .description = "How often"}},
         .output_schema = R"({"type":"string"})"},
        LocalHandler([](const nlohmann::json& args) {
          return textResult("noted " + args.value("text", ""));
        }));
    // Keeps its calls for the test to end.
    server_.AddTool({.name = "wait", .description = "Waits"},
                    AsyncHandler([this](const nlohmann::json&, ToolCallPtr c) {
                      // Taking ownership of the call keeps it in progress after the handler
                      // returns. It is answered when a test calls finish() on it, and until then
                      // it occupies a place in the call service.
                      held_.push_back(std::move(c));
                    }));
  }
  const std::shared_ptr<PendingCall> dispatch(std::string_view line) {
    return dispatcher_.dispatch(line, out_);
  }

  Server server_;
  // With this policy a call that finds the queue full still runs, on the dispatching thread. The
  // refusing policy needs a service of its own, which the queue test builds.
  CallService calls_{QueueLimits{}, Overload::kRunOnCaller};
  // Declared after the server and the calls because it keeps references to both: members are
  // destroyed in reverse order, so the two outlive it.
  Dispatcher dispatcher_{server_, calls_};
  std::shared_ptr<FakeOutbox> out_ = std::make_shared<FakeOutbox>();
  std::vector<ToolCallPtr> held_;
};

TEST_F(DispatcherTest, AnswersAtOnceOrLaterThroughTheOutbox) {
  dispatch(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  dispatch(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  dispatch(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  dispatch(
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  // Four messages leave two immediate answers: the notification gets none, and the waiting call
  // has not finished. That is why the facts at index 1 below belong to the echo call.
  EXPECT_EQ(
      out_->now,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"result":{}})",
          R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}]}})"}));
  ASSERT_EQ(held_.size(), 1u);
  EXPECT_TRUE(out_->later.empty());
  EXPECT_EQ(out_->now_facts[1].tool, "echo");
  // finish() is called on the test's own thread and the answer is in the outbox when it returns,
  // so `later` can be read right away without the lock.
  held_[0]->finish(errorResult("no"));
  EXPECT_EQ(
      out_->later,
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":"w","result":{"content":[{"type":"text","text":"no"}],"isError":true}})"
          "\n"});
  ASSERT_EQ(out_->later_facts.size(), 1u);
  EXPECT_TRUE(out_->later_facts[0].tool_error);
  EXPECT_EQ(out_->later_facts[0].tool, "wait");
}

// A call that finds every place taken: run at once on the dispatching
// thread (stdio), or answered busy and never run (HTTP).
TEST_F(DispatcherTest, AFullQueueRunsTheCallOnTheCallerOrRefusesIt) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})";
  // Fills every running place and then every waiting place. All these calls carry the same id,
  // which is no obstacle to admitting them, and null each time means that the transport need not
  // wait.
  for (size_t i = 0; i < kMaxInProgress + kQueueCapacity; ++i)
    EXPECT_EQ(dispatch(call), nullptr);
  // The waiting calls have not reached the handler, so the held calls count the running ones
  // alone.
  EXPECT_EQ(held_.size(), kMaxInProgress);
  // The call that finds no place runs over the limit, hence one more held call, and is handed back
  // so that the transport stops reading until it ends. That is what slows down a client that sends
  // too much.
  std::shared_ptr<PendingCall> running = dispatch(call);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(held_.size(), kMaxInProgress + 1);
  EXPECT_TRUE(out_->now.empty());

  // With one running place and no waiting place, the first call is held and the second is refused.
  // The held count therefore grows by one for the two calls, to kMaxInProgress + 2 with the
  // overflow call from above.
  CallService refusing(QueueLimits{.in_progress = 1, .waiting = 0},
                       Overload::kRefuse);
  Dispatcher http(server_, refusing);
  EXPECT_EQ(http.dispatch(call, out_), nullptr);
  EXPECT_EQ(http.dispatch(call, out_), nullptr);
  EXPECT_EQ(held_.size(), kMaxInProgress + 2);
  ASSERT_EQ(out_->now.size(), 1u);
  EXPECT_EQ(
      out_->now[0],
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Server busy: too many tool calls in progress; retry later"}})");
  EXPECT_EQ(out_->now_facts[0].outcome, CallOutcome::kBusy);
  EXPECT_EQ(out_->now_facts[0].tool, "wait");
  EXPECT_EQ(out_->now_facts[0].error, kTransportError);
}

TEST_F(DispatcherTest, TooLargeNamesTheLimitAndTheIdWhenItCanBeRead) {
  // An id is used when it belongs to the outermost object and is complete within the prefix. In
  // the second row the nested id 5 is passed over for "abc"; in the fourth, 12 ends the prefix and
  // might be the start of 123, so the answer carries null. An id with an escape in it and an id
  // inside an array give null too.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"a":"xxx)",
       "42"},
      {R"( { "method" : "x", "params":{"k":[1,{"id":5}]}, "id" : "abc", "more)",
       R"("abc")"},
      {R"({"jsonrpc":"2.0","params":{"t":"xxxx)", "null"},
      {R"({"jsonrpc":"2.0","id":12)", "null"},  // the id may go on
      {R"({"id":"a\"b", "x":1)", "null"},
      {R"([{"id":3}, "xxx)", "null"},
      {"", "null"},
  };
  for (const auto& [prefix, id] : kCases) {
    SCOPED_TRACE(prefix);
    out_->now.clear();
    // 16 << 20 is 16777216, the number the expected message spells out in bytes and as 16 MiB.
    dispatcher_.tooLarge(prefix, 16 << 20, *out_);
    ASSERT_EQ(out_->now.size(), 1u);
    EXPECT_EQ(
        out_->now[0],
        absl::StrCat(
            R"({"jsonrpc":"2.0","id":)", std::string(id),
            R"x(,"error":{"code":-32600,"message":"Request too large: a message may hold at most 16777216 bytes (16 MiB)"}})x"));
  }
}

// Each request is answered in the era it claims, whatever came before it.
TEST_F(DispatcherTest, ServesBothErasSideBySide) {
  // The quotes in the instructions check that the text is escaped when it is written into the
  // discover and initialize answers.
  server_.setInstructions("Read \"me\".");
  // A bare member without braces, so each row can put it after other params or alone; the row then
  // closes params and the request with "}}".
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string server_meta =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"halvoro","version":"5.2.0"}})";
  const std::string note_tool =
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Notes a text","inputSchema":{"properties":{"text":{"description":"What to note","type":"string"},"times":{"description":"How often","type":"number"}},"required":["text"],"type":"object"},"name":"note","outputSchema":{"type":"string"}})";
  // Rows worth knowing: the page after the cursor holds note and wait but not echo; a null `times`
  // passes as if absent; two bad arguments are reported together, joined by "; "; an unknown tool
  // is a protocol error, whereas bad arguments give an error result. ping and initialize are
  // unknown methods in the 2026 era though the 2025 era serves them. A _meta holding just a
  // progressToken claims no era, so row 15 is served as 2025.
  const std::pair<std::string, std::string> kCases[] = {
      // 2026 era.
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" +
           meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"instructions":"Read \"me\".","ttlMs":3600000,"cacheScope":"public",)" +
           server_meta + "}}"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"ZWNobw==",)" +
           meta + "}}",
       R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","tools":[)" +
           note_tool +
           R"(,{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Waits","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"wait"}],"ttlMs":3600000,"cacheScope":"public",)" +
           server_meta + "}}"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"note","arguments":{"text":"a","times":null},)" +
           meta + "}}",
       R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","structuredContent":"noted a","content":[{"type":"text","text":"noted a"}],)" +
           server_meta + "}}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"note","arguments":{"times":"2"},)" +
           meta + "}}",
       R"({"jsonrpc":"2.0","id":4,"result":{"resultType":"complete","content":[{"type":"text","text":"invalid arguments: text is required; times must be a number"}],"isError":true,)" +
           server_meta + "}}"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope",)" +
           meta + "}}",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method ping not found"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{)" + meta +
           "}}",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method initialize not found"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/list","params":{)" +
           meta + "}}",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"resources not supported"}})"},
      // 2026-era requests that cannot be served.
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"invalid _meta: io.modelcontextprotocol/clientCapabilities is required"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"invalid _meta: io.modelcontextprotocol/clientCapabilities must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"invalid _meta: io.modelcontextprotocol/protocolVersion must be a string"}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"invalid _meta: io.modelcontextprotocol/protocolVersion is required"}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"invalid _meta: io.modelcontextprotocol/protocolVersion is required"}})"},
      // 2025 era, after the 2026-era requests above.
      {R"({"jsonrpc":"2.0","id":15,"method":"initialize","params":{"protocolVersion":"2025-11-25","_meta":{"progressToken":1}}})",
       R"({"jsonrpc":"2.0","id":15,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"halvoro","version":"5.2.0"},"instructions":"Read \"me\"."}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"note","arguments":{"text":7}}})",
       R"({"jsonrpc":"2.0","id":16,"result":{"content":[{"type":"text","text":"invalid arguments: text must be a string"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":17,"result":{}})"},
  };
  for (const auto& [line, want] : kCases) {
    SCOPED_TRACE(line);
    // Both lists are emptied for each row, so the size checks and index 0 refer to this row's
    // answer alone.
    out_->now.clear();
    out_->now_facts.clear();
    EXPECT_EQ(dispatch(line), nullptr);
    EXPECT_EQ(out_->now, std::vector<std::string>{want});
    ASSERT_EQ(out_->now_facts.size(), 1u);
    expectFactsOf(want, out_->now_facts[0]);
  }

  // A call that waits answers later, still in its request's era.
  dispatch(
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait",)" +
      meta + "}}");
  ASSERT_EQ(held_.size(), 1u);
  held_[0]->finish(textResult("done"));
  EXPECT_EQ(
      out_->later,
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":"w","result":{"resultType":"complete","structuredContent":"done","content":[{"type":"text","text":"done"}],)" +
          server_meta + "}}\n"});
}

// Output schemas and structured content reach only clients of a revision
// with typed results, and none when the operator turned them off; error
// results never carry data.
TEST_F(DispatcherTest, TypedResultsOnlyWhereTheRevisionAndTheServerHaveThem) {
  const std::string modern =
      R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string list =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZWNobw==")";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"note","arguments":{"text":"<a>"})";
  // Leaves out the required `text`, so the argument check answers with an error result and the
  // handler does not run.
  const std::string refused =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"note")";
  struct Case {
    bool typed_results;
    std::string era;  // what params end with
    bool typed;       // what the answers must show
  };
  // All four combinations of server setting and era; typed output is expected in the single row
  // where both allow it.
  const Case kCases[] = {
      {true, modern, true},
      {false, modern, false},
      {true, "", false},
      {false, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.typed_results << c.era);
    // The dispatcher refers to this same server, so the new setting applies to the next request
    // without building another dispatcher.
    server_.setTypedResults(c.typed_results);
    out_->now.clear();
    dispatch(list + c.era + "}}");
    dispatch(call + c.era + "}}");
    dispatch(refused + c.era + "}}");
    ASSERT_EQ(out_->now.size(), 3u);
    // Comparing the search result with `typed` also proves that the schema is absent in the other
    // three rows.
    EXPECT_EQ(out_->now[0].find(R"("outputSchema":{"type":"string"})") !=
                  std::string::npos,
              c.typed);
    EXPECT_EQ(
        out_->now[1].find(
            R"("structuredContent":"noted \u003ca\u003e","content":[{"type":"text","text":"noted \u003ca\u003e"}])") !=
            std::string::npos,
        c.typed);
    // The plain text content must be there in every row, since clients without typed results have
    // nothing else to read.
    EXPECT_NE(out_->now[1].find(R"("text":"noted \u003ca\u003e")"),
              std::string::npos);
    EXPECT_EQ(out_->now[2].find("structuredContent"), std::string::npos);
    EXPECT_NE(out_->now[2].find(R"("isError":true)"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvoro::mcp
