// The cost of the input check per tool call: the check alone on the
// arguments of the widest schema, and a whole tools/call dispatched (decode,
// check, handler, answer line) to a tool with that schema beside the same
// call to a tool without one, which is what a call cost before the check.
// Then what a message costs without its transport: decoding the line the
// end-to-end driver sends for its local tool, and that whole call to the
// tool as the program registers it.
#include <memory>
#include <set>
#include <string>

#include "benchmark/benchmark.h"
#include "cmd/mcp/dispatch/dispatcher.h"
#include "cmd/mcp/protocol/envelope.h"
#include "cmd/mcp/tools/registry.h"
#include "nlohmann/json.hpp"

namespace halvoro {
namespace {

using nlohmann::json;

const mcp::ToolDef& taskCreate() {
  static const mcp::ToolDef* def = [] {
    for (const mcp::ToolSpec& spec : mcp::allTools()) {
      if (spec.def.name == "task_create") return new mcp::ToolDef(spec.def);
    }
    return new mcp::ToolDef();
  }();
  return *def;
}

constexpr char kArguments[] =
    R"({"project_id":"7d1e4b2a-0c3f-4a5b-8c9d-0e1f2a3b4c5d","title":"Fix login redirect","type":"bug","priority":"high"})";

void BM_InputCheckPass(benchmark::State& state) {
  const mcp::InputCheck check(taskCreate().params);
  const json args = json::parse(kArguments);
  for (auto _ : state) benchmark::DoNotOptimize(check.check(args));
}
BENCHMARK(BM_InputCheckPass);

void BM_InputCheckFault(benchmark::State& state) {
  const mcp::InputCheck check(taskCreate().params);
  const json args = json::parse(R"({"title":7})");
  for (auto _ : state) benchmark::DoNotOptimize(check.check(args));
}
BENCHMARK(BM_InputCheckFault);

class Discard final : public mcp::Outbox {
 public:
  void reply(mcp::Answer answer) override {
    benchmark::DoNotOptimize(answer.line.data());
  }
  void replyLater(mcp::AnswerParts) override {}
  bool gone() const override { return false; }
};

// One tools/call line to a local tool, answered at once. Arg 1: the tool
// declares task_create's schema (checked); 0: it declares none (unchecked).
void BM_DispatchToolCall(benchmark::State& state) {
  mcp::Server server("halvoro", "5.2.0");
  mcp::ToolDef def = taskCreate();
  def.name = "create";
  if (state.range(0) == 0) def.params.clear();
  server.AddTool(def, mcp::LocalHandler([](const json&) {
                   return mcp::textResult("t;i:3f2a9c1e;n:42;s:b");
                 }));
  mcp::CallService calls({}, mcp::Overload::kRunOnCaller);
  mcp::Dispatcher dispatcher(server, calls);
  auto out = std::make_shared<Discard>();
  const std::string line =
      std::string(
          R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create","arguments":)") +
      kArguments + "}}";
  for (auto _ : state) dispatcher.dispatch(line, out);
}
BENCHMARK(BM_DispatchToolCall)->Arg(0)->Arg(1);

constexpr char kLocalCall[] =
    R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"workflow_start","arguments":{"workflow":"pr_review","resource_id":"PR-1"}}})";

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string line = kLocalCall;
  for (auto _ : state) {
    mcp::Envelope env;
    benchmark::DoNotOptimize(mcp::decodeEnvelope(line, &env));
    benchmark::DoNotOptimize(env.params);
  }
  state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_DecodeEnvelope);

void BM_DispatchLocalTool(benchmark::State& state) {
  mcp::Server server("halvoro", "5.2.0");
  const mcp::Settings settings;
  const mcp::ToolEnv env{.settings = &settings};
  mcp::registerTools(
      server, env,
      mcp::ToolFilter(std::set<std::string, std::less<>>{"workflow_start"}));
  mcp::CallService calls({}, mcp::Overload::kRunOnCaller);
  mcp::Dispatcher dispatcher(server, calls);
  auto out = std::make_shared<Discard>();
  const std::string line = kLocalCall;
  for (auto _ : state) dispatcher.dispatch(line, out);
}
BENCHMARK(BM_DispatchLocalTool);

}  // namespace
}  // namespace halvoro

BENCHMARK_MAIN();
