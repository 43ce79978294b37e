// The locally answered tools, driven through the registry as the server
// would call them.

#include <map>
#include <string>

#include "cmd/mcp/tools/registry.h"
#include "cmd/mcp/tools/tool_testing.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// Registers the tools against settings and a policy the fixture owns, keeps their handlers by
// name, and runs them directly with parsed JSON. A test that needs guardrail rules calls
// registerWith() again, which replaces the empty policy from SetUp().
class LocalToolsTest : public testing::Test {
 protected:
  void SetUp() override { registerWith(guardrails::Policy()); }

  // The policy is moved into the member first because the ToolEnv holds its address, and the
  // parameter is gone when this function returns. The old handlers are dropped so that the map
  // holds those of the latest registration.
  void registerWith(guardrails::Policy policy) {
    policy_ = std::move(policy);
    handlers_.clear();
    registerTools([this](const ToolDef& def,
                         ToolHandler h) { handlers_[def.name] = std::move(h); },
                  ToolEnv{.settings = &settings_, .policy = &policy_},
                  std::nullopt);
  }

  // `args` must be valid JSON but need not be an object. Malformed text or an unregistered tool
  // name throws, which GoogleTest reports as a failure of the test.
  ToolResult call(const std::string& tool, std::string_view args) {
    json parsed = json::parse(args);
    return runTool(handlers_.at(tool), parsed);
  }

  // `want` is the whole reply text, compared byte for byte, blanks included.
  struct Case {
    std::string tool;
    std::string_view args;
    std::string_view want;
  };

  // For replies that are not errors. The checks do not stop at a failure, so the later cases still
  // run, and the trace names the tool and arguments of the one that failed.
  void expectReplies(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool + " " + std::string(c.args));
      ToolResult r = call(c.tool, c.args);
      EXPECT_FALSE(r.is_error);
      EXPECT_EQ(r.text, c.want);
    }
  }

  // The order of these members matters: the environment given to the handlers points at settings_
  // and policy_, and handlers_, declared last, is destroyed first.
  Settings settings_{.scopes = "all"};
  guardrails::Policy policy_;
  std::map<std::string, ToolHandler> handlers_;
};

// An argument that is absent, null or of another type reads as the empty text, and so does each
// one when the arguments are no object. That gives the two blanks in "workflow  started for ". The
// " %s " case holds that argument text is copied as it is, blanks and percent sign included.
TEST_F(LocalToolsTest, AcknowledgementReplies) {
  expectReplies({
      {"workflow_start", R"({"workflow":"pr_review","resource_id":"pr-1"})",
       "workflow pr_review started for pr-1"},
      {"workflow_start", "{}", "workflow  started for "},
      {"workflow_start", "null", "workflow  started for "},
      {"workflow_start", R"(["pr_review","pr-1"])", "workflow  started for "},
      {"workflow_start", R"({"workflow":7,"resource_id":null})",
       "workflow  started for "},
      {"workflow_event",
       R"({"event_type":"review.approved","resource_id":"x"})",
       "event review.approved sent to x"},
      {"skill_execute", R"({"skill":"ai_review"})",
       "skill ai_review executed on "},
      {"chain_execute", R"({"chain":"ci_fix_flow","resource_id":" %s "})",
       "chain ci_fix_flow executed on  %s "},
  });
}

// Numbers are written as doubles in the fewest digits that identify them, with an exponent from
// 1e+06 up and below 0.0001: 999999 stays plain, 1000000 becomes 1e+06. Integers go through a
// double too, so -9007199254740993, which is -(2^53 + 1), comes out as -9.007199254740992e+15.
// Strings lose their quotes, so 3 and "3" read alike, and an absent step reads like null. Map keys
// are in byte order, which puts "B" before "a".
TEST_F(LocalToolsTest, CheckpointStepValueForm) {
  expectReplies({
      {"checkpoint_save", R"({"task_id":"#12","step":3})",
       "checkpoint saved for #12 at step 3"},
      {"checkpoint_save", R"({"task_id":"#12","step":"3"})",
       "checkpoint saved for #12 at step 3"},
      {"checkpoint_save", R"({"task_id":"#12"})",
       "checkpoint saved for #12 at step <nil>"},
      {"checkpoint_save", R"({"step":null,"state":"x"})",
       "checkpoint saved for  at step <nil>"},
      {"checkpoint_save", "[1]", "checkpoint saved for  at step <nil>"},
      {"checkpoint_save", R"({"step":2.5})",
       "checkpoint saved for  at step 2.5"},
      {"checkpoint_save", R"({"step":-2.5})",
       "checkpoint saved for  at step -2.5"},
      {"checkpoint_save", R"({"step":1000000})",
       "checkpoint saved for  at step 1e+06"},
      {"checkpoint_save", R"({"step":999999})",
       "checkpoint saved for  at step 999999"},
      {"checkpoint_save", R"({"step":1234567.8})",
       "checkpoint saved for  at step 1.2345678e+06"},
      {"checkpoint_save", R"({"step":0.0001})",
       "checkpoint saved for  at step 0.0001"},
      {"checkpoint_save", R"({"step":0.00001})",
       "checkpoint saved for  at step 1e-05"},
      {"checkpoint_save", R"({"step":0.000123})",
       "checkpoint saved for  at step 0.000123"},
      {"checkpoint_save", R"({"step":1e300})",
       "checkpoint saved for  at step 1e+300"},
      {"checkpoint_save", R"({"step":0})", "checkpoint saved for  at step 0"},
      {"checkpoint_save", R"({"step":-0.0})",
       "checkpoint saved for  at step -0"},
      {"checkpoint_save", R"({"step":0.1})",
       "checkpoint saved for  at step 0.1"},
      {"checkpoint_save", R"({"step":100.25})",
       "checkpoint saved for  at step 100.25"},
      {"checkpoint_save", R"({"step":18446744073709551615})",
       "checkpoint saved for  at step 1.8446744073709552e+19"},
      {"checkpoint_save", R"({"step":-9007199254740993})",
       "checkpoint saved for  at step -9.007199254740992e+15"},
      {"checkpoint_save", R"({"step":true})",
       "checkpoint saved for  at step true"},
      {"checkpoint_save", R"({"step":[1,"a b",null,[],{}]})",
       "checkpoint saved for  at step [1 a b <nil> [] map[]]"},
      {"checkpoint_save", R"({"step":{"b":2e6,"a":[false],"B":"\"q\""}})",
       "checkpoint saved for  at step map[B:\"q\" a:[false] b:2e+06]"},
  });
}

// A step nested as deep as a line can make it is written in full; it used to
// overflow the stack at 25,000 levels and kill the whole session. (The e2e
// faults test sends a million levels through the real binary.)
TEST_F(LocalToolsTest, CheckpointStepNestedDeep) {
  // Counts repetitions of a shape, not levels: the third shape opens an array and an object each
  // time and so nests 400,000 deep.
  constexpr size_t kDepth = 200'000;
  auto repeat = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < kDepth; ++i) out += s;
    return out;
  };
  // `open` and `close` build the JSON of the step; `text_open` and `text_close` are what each
  // repetition must become in the reply.
  struct Shape {
    std::string_view open, close, text_open, text_close;
  };
  const Shape kShapes[] = {
      {"[", "]", "[", "]"},
      {"{\"k\":", "}", "map[k:", "]"},
      {"[1,{\"a\":", "}]", "[1 map[a:", "]]"},
  };
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.open);
    ToolResult r =
        call("checkpoint_save", R"({"task_id":"t","step":)" + repeat(s.open) +
                                    "0" + repeat(s.close) + "}");
    EXPECT_FALSE(r.is_error);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and for
    // the third shape each is over two million bytes.
    EXPECT_TRUE(r.text == "checkpoint saved for t at step " +
                              repeat(s.text_open) + "0" + repeat(s.text_close));
  }
}

// The list is fixed: arguments are ignored, so a "name" does not narrow it to one skill. The keys
// of each entry come in alphabetical order.
TEST_F(LocalToolsTest, SkillsList) {
  const std::string_view kSkills =
      R"([{"capabilities":"review","description":"AI code review on a PR",)"
      R"("name":"ai_review"},{"capabilities":"code","description":)"
      R"("AI fix for failed pipeline or code","name":"ai_fix"}])";
  expectReplies({{"skills_list", "null", kSkills},
                 {"skills_list", R"({"name":"ai_fix"})", kSkills}});
}

// The error is lower-cased and searched for patterns anywhere in the text, which is why
// "subquotas" counts as quota. The terminal patterns go before the quota ones: "Permission denied:
// quota exceeded" escalates instead of waiting. Spelling counts, so "notfound" and "rate-limit"
// match nothing and fall to "retry", as does an absent or non-string error.
TEST_F(LocalToolsTest, ErrorClassify) {
  // `error_json` is the error as it must stand in the reply, quotes and escapes included, since it
  // is pasted into the expected text unchanged.
  const struct {
    std::string_view args, action, error_json, kind;
  } kCases[] = {
      {R"({"error":"Permission denied: quota exceeded"})", "escalate",
       R"("Permission denied: quota exceeded")", "terminal"},
      {R"({"error":"repo NOT FOUND"})", "escalate", R"("repo NOT FOUND")",
       "terminal"},
      {R"({"error":"notfound"})", "retry", R"("notfound")", "transient"},
      {R"({"error":"RATE LIMIT hit"})", "wait", R"("RATE LIMIT hit")", "quota"},
      {R"({"error":"rate-limit hit"})", "retry", R"("rate-limit hit")",
       "transient"},
      {R"({"error":"ratelimit"})", "retry", R"("ratelimit")", "transient"},
      {R"({"error":"over Quota"})", "wait", R"("over Quota")", "quota"},
      {R"({"error":"subquotas"})", "wait", R"("subquotas")", "quota"},
      {R"({"error":"connection reset"})", "retry", R"("connection reset")",
       "transient"},
      {R"({"error":"validation failed"})", "retry", R"("validation failed")",
       "transient"},
      {"{}", "retry", R"("")", "transient"},
      {R"({"error":42})", "retry", R"("")", "transient"},
      {"[]", "retry", R"("")", "transient"},
      // U+0130 lower-cases to "i".
      {R"({"error":"PERM\u0130SS\u0130ON"})", "escalate",
       "\"PERM\u0130SS\u0130ON\"", "terminal"},
      // The first rule decides wherever its pattern lies.
      {R"({"error":"quota: Not Found"})", "escalate", R"("quota: Not Found")",
       "terminal"},
      {R"({"error":"NNOT FOUND"})", "escalate", R"("NNOT FOUND")", "terminal"},
      // Other characters stay what they are; the reply escapes as JSON.
      {R"({"error":"not\u00a0found <x> & \"q\""})", "retry",
       "\"not\u00a0found \\u003cx\\u003e \\u0026 \\\"q\\\"\"", "transient"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.args));
    ToolResult r = call("error_classify", c.args);
    // The "is_error" inside the reply text is data about the error that was classified; the tool's
    // own result is a success.
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.text, std::string(R"({"action":")") + std::string(c.action) +
                          R"(","error":)" + std::string(c.error_json) +
                          R"(,"is_error":"true","kind":")" +
                          std::string(c.kind) + R"("})");
  }
}

// Runs on the empty policy from SetUp(). An absent resource is shown as empty text, hence the two
// blanks before the arrow.
TEST_F(LocalToolsTest, GuardrailWithoutPolicyReviews) {
  expectReplies({
      {"guardrail_check",
       R"({"action_type":"deploy.production","resource":"svc","agent_id":"a"})",
       "guardrail check: deploy.production on svc \u2192 review"},
      {"guardrail_check", R"({"action_type":"git.commit"})",
       "guardrail check: git.commit on  \u2192 review"},
  });
}

TEST_F(LocalToolsTest, GuardrailFollowsPolicy) {
  // The rules overlap so that their order shows. For git.push on repos/other, the first git.* rule
  // matches the action but not the resource, and "review git.push *" decides before the wider
  // "allow git.*" is reached. The pr.merge line also covers leading blanks, tabs between words and
  // a carriage return at the end.
  absl::StatusOr<guardrails::Policy> policy = guardrails::Policy::parse(
      "# production needs a person\n"
      "deny deploy.production\n"
      "\n"
      "allow git.* repos/sandbox/*\n"
      "review git.push *\n"
      "allow git.*\n"
      "  deny\tpr.merge\t*main  \r\n"
      "allow pr.*\n",
      "policy");
  // Must stop the test on a failure, because taking the value out of a StatusOr that holds an
  // error ends the process.
  ASSERT_TRUE(policy.ok()) << policy.status();
  registerWith(*std::move(policy));
  const std::string_view kArrow = " \u2192 ";
  // "main2" is allowed because "*main" has to reach the end of the resource, which leaves the
  // decision to "allow pr.*". "git." matches "git.*" since the star also takes an empty run.
  const struct {
    std::string_view action, resource, verdict;
  } kCases[] = {
      {"deploy.production", "", "deny"},
      {"deploy.production", "anything", "deny"},
      {"git.push", "repos/sandbox/x", "allow"},  // earlier rule wins
      {"git.push", "repos/other", "review"},
      {"git.push", "", "review"},  // "*" matches the empty text
      {"git.commit", "", "allow"},
      {"git.", "", "allow"},
      {"pr.merge", "release/main", "deny"},
      {"pr.merge", "main2", "allow"},
      {"PR.merge", "main", "review"},        // case matters
      {"deploy.production ", "", "review"},  // arguments are not trimmed
      {"", "", "review"},
  };
  for (const auto& c : kCases) {
    json args = {{"action_type", c.action}, {"resource", c.resource}};
    SCOPED_TRACE(args.dump());
    // Goes to the handler directly, as the arguments are already a JSON value and call() would
    // want them as text.
    ToolResult r = runTool(handlers_.at("guardrail_check"), args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.text, "guardrail check: " + std::string(c.action) + " on " +
                          std::string(c.resource) + std::string(kArrow) +
                          std::string(c.verdict));
  }
}

}  // namespace
}  // namespace halvoro::mcp
