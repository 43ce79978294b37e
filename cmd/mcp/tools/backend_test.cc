// The 34 backend tools against the fake backend on 127.0.0.1: the exact
// request record each call sends and the text each answer becomes.

#include "cmd/mcp/backend/backend.h"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cmd/mcp/result/result.h"
#include "cmd/mcp/tools/backend_tool.h"
#include "cmd/mcp/tools/registry.h"
#include "cmd/mcp/tools/task_ref.h"
#include "cmd/mcp/tools/tool_testing.h"
#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "google/protobuf/dynamic_message.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"
#include "internal/testutil/text_format.h"
#include "proto/schema.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

// A record of the method's answer type, from protobuf text format.
std::shared_ptr<google::protobuf::Message> answerFor(std::string_view method,
                                                     std::string_view text) {
  // The answer type comes from the method's own descriptor, so a test row names a method only
  // once: "NotesService/GetNote" becomes "/halvoro.v1.NotesService/GetNote" here, and its output
  // type decides how `text` is parsed.
  const google::protobuf::MethodDescriptor* m =
      schema::FindMethod("/halvoro.v1." + std::string(method));
  EXPECT_NE(m, nullptr) << method;
  // EXPECT_NE records the failure but lets the function run on, so this return keeps output_type()
  // from being called on null. The table test asserts on the result before it uses it.
  if (m == nullptr) return nullptr;
  // The factory keeps the prototype; New() makes a separate message that the shared_ptr owns and
  // that may be filled freely.
  std::shared_ptr<google::protobuf::Message> answer(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(m->output_type())
          ->New());
  testutil::parseInto(text, answer.get());
  return answer;
}

// Gives each test its own fake backend, a client that talks to it, and the registered handlers by
// tool name. A test sets a reply, runs a tool through call(), then reads back what the backend
// received.
class BackendToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends only that helper. The macro ends SetUp() as well, so
    // the next statement does not use a backend_ that was never started.
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
    kx_ = kxClients(grpc::CreateChannel(backend_->address(),
                                        grpc::InsecureChannelCredentials()));
    // A project set in the developer's shell would make "#7" in the tool table cost an extra
    // ListTasks call and break onlyCall(). TaskRefTest sets the variable again after this.
    env_.Unset(kProjectEnv);
    // The environment holds pointers into this fixture, so the handlers may be used only while it
    // lives. Handlers are kept under the tool's public name, the same name the test rows use.
    registerTools([this](const ToolDef& def,
                         ToolHandler h) { handlers_[def.name] = std::move(h); },
                  ToolEnv{.settings = &settings_,
                          .kx = {&kx_, 1},
                          .policy = &policy_,
                          .loop = &loop_},
                  std::nullopt);
  }

  // at() throws for a name that was not registered, so a misspelled tool fails the test instead of
  // adding an empty handler to the map.
  ToolResult call(const std::string& tool, const json& args) {
    return runTool(handlers_.at(tool), args);
  }

  // The one call the backend received, which must be to `method`.
  devbackend::Call onlyCall(std::string_view method) {
    // Counts everything recorded since the last Reset(), so a test that loops must reset before
    // each round. A tool that makes an extra call fails here even when its first call is right.
    std::vector<devbackend::Call> calls = backend_->Calls();
    EXPECT_EQ(calls.size(), 1u);
    // The size check above does not stop the function; without this return, calls[0] would read
    // past the end of an empty vector.
    if (calls.empty()) return {};
    EXPECT_EQ(calls[0].method, "/halvoro.v1." + std::string(method));
    return calls[0];
  }

  config::ScopedEnv env_;
  // The address stays empty because SetUp() builds the channel itself. The token and the agent id
  // come back as request headers, which the table test compares.
  Settings settings_{
      .addr = "", .token = "tok", .scopes = "all", .agent_id = "agent-7"};
  guardrails::Policy policy_;
  std::unique_ptr<devbackend::Backend> backend_;
  KxClients kx_;
  std::map<std::string, ToolHandler> handlers_;
  // Members are destroyed in reverse order, so the loop goes first, while the clients, policy,
  // settings and backend that running calls may use still exist. A member added below it would be
  // destroyed too early for them.
  CallLoop loop_;  // last: waits for the calls still under way
};

// One row of the table. The views point at string literals, which live as long as the program; a
// view of a temporary string would dangle.
struct ToolCase {
  // A tool may have several rows, for instance one with its defaults and one with every argument
  // given.
  std::string tool;
  // Not always an object: projects_list gets an array, which must read as no arguments. Some rows
  // carry members the tool must ignore, such as "status" for pr_list, which is absent from the
  // expected request.
  json args;
  std::string_view method;   // "Service/Method"
  // Compared as exact text. A field that holds its default value is not printed: priority "low" is
  // 0, so that row expects only the type. "high" gives 2, "critical" 3, and an absent or unknown
  // word such as "Critical" or " high" gives 1.
  std::string_view request;  // text format of the request received
  // Empty means an answer with no field set. That still gives "{}" for the JSON tools and
  // "t;n:0;p:0;/" for a single task, but an empty text for a task list. Not every result is a
  // rendered record: docs_read gives the bare content and memory_delete the word "deleted".
  std::string_view answer;   // text format of the answer sent
  // The result text: UFN for tasks, JSON for the rest.
  std::string_view want;
};

// Every tool with its arguments, and the request record it must send.
const ToolCase kToolCases[] = {
    {"notes_search",
     {{"query", "retry"}},
     "NotesService/SearchNotes",
     R"(query: "retry" limit: 20)",
     R"(notes { id: "n1" title: "Retry" })",
     R"({"notes":[{"id":"n1","title":"Retry"}]})"},
    {"notes_search",
     {{"query", 7}},
     "NotesService/SearchNotes",
     "limit: 20",
     "",
     "{}"},
    {"notes_get",
     {{"id", "n1"}},
     "NotesService/GetNote",
     R"(id: "n1")",
     R"(id: "n1" links: "n2")",
     R"({"id":"n1","links":["n2"]})"},
    {"notes_backlinks",
     {{"id", "n2"}},
     "NotesService/Backlinks",
     R"(id: "n2")",
     "",
     "{}"},
    {"problems_list", json::object(), "ProblemService/ListProblems", "",
     R"(problems { id: "p1" })", R"({"problems":[{"id":"p1"}]})"},
    {"problems_list",
     {{"project_id", "pr"}},
     "ProblemService/ListProblems",
     R"(project_id: "pr")",
     "",
     "{}"},
    {"problems_get",
     {{"id", "p1"}},
     "ProblemService/GetProblem",
     R"(id: "p1")",
     R"(id: "p1" title: "<flaky>")",
     R"({"id":"p1","title":"\u003cflaky\u003e"})"},
    {"releases_list",
     {{"project_id", "pr"}},
     "ProjectService/ListReleases",
     R"(project_id: "pr")",
     "",
     "{}"},
    {"releases_get",
     {{"release_id", "r1"}, {"id", "ignored"}},
     "ProjectService/GetRelease",
     R"(id: "r1")",
     R"(id: "r1" version: "1.0")",
     R"({"id":"r1","version":"1.0"})"},
    {"vault_status",
     {{"x", "ignored"}},
     "VaultService/GetSealStatus",
     "",
     R"(initialized: true version: "2")",
     R"({"initialized":true,"version":"2"})"},
    {"audit_list", json::object(), "AuditService/ListAuditLog", "limit: 50", "",
     "{}"},
    {"audit_list",
     {{"actor_id", "u1"}, {"action", "task.move"}},
     "AuditService/ListAuditLog",
     R"(actor_id: "u1" action: "task.move" limit: 50)",
     "total: 3",
     R"({"total":3})"},
    {"pr_get",
     {{"repo_id", "rp"}, {"pr_id", "9"}},
     "GitService/GetPR",
     R"(repo_id: "rp" pr_id: "9")",
     R"(id: "9" number: 9)",
     R"({"id":"9","number":9})"},
    {"status", json::object(), "AdminService/GetSystemStatus", "",
     R"(version: "5" repo_count: 2)", R"({"version":"5","repo_count":2})"},
    {"repos_list",
     {{"owner_id", "ignored"}},
     "GitService/ListRepos",
     "",
     R"(repos { id: "rp" })",
     R"({"repos":[{"id":"rp"}]})"},
    {"repo_branches",
     {{"repo_id", "rp"}},
     "GitService/ListBranches",
     R"(repo_id: "rp")",
     R"(branches: "main" branches: "dev")",
     R"({"branches":["main","dev"]})"},
    {"repo_commits",
     {{"repo_id", "rp"}},
     "GitService/ListCommits",
     R"(repo_id: "rp" limit: 20)",
     "",
     "{}"},
    {"repo_commits",
     {{"repo_id", "rp"}, {"branch", "main"}},
     "GitService/ListCommits",
     R"(repo_id: "rp" branch: "main" limit: 20)",
     R"(commits { sha: "abc" })",
     R"({"commits":[{"sha":"abc"}]})"},
    {"repo_diff",
     {{"repo_id", "rp"}, {"from", "main"}, {"to", "dev"}},
     "GitService/GetDiff",
     R"(repo_id: "rp" from: "main" to: "dev")",
     R"(unified: "@@ -1 +1 @@\n" files: "a.go")",
     R"({"unified":"@@ -1 +1 @@\n","files":["a.go"]})"},
    {"repo_file",
     {{"repo_id", "rp"}, {"ref", "main"}, {"path", "a.go"}},
     "GitService/GetFileContent",
     R"(repo_id: "rp" ref: "main" path: "a.go")",
     R"(path: "a.go" content: "hi\n" size: 3)",
     R"({"path":"a.go","content":"aGkK","size":3})"},
    {"pr_list",
     {{"repo_id", "rp"}, {"status", "open"}},
     "GitService/ListPRs",
     R"(repo_id: "rp")",
     "",
     "{}"},
    {"pr_create",
     {{"repo_id", "rp"},
      {"title", "Fix"},
      {"source", "fix"},
      {"target", "main"}},
     "GitService/CreatePR",
     R"(repo_id: "rp" title: "Fix" head: "fix" base: "main")",
     R"(id: "pr1" head: "fix" base: "main")",
     R"({"id":"pr1","head":"fix","base":"main"})"},
    {"projects_list", json::array(), "ProjectService/ListProjects", "",
     R"(projects { id: "pr" name: "Demo" })",
     R"({"projects":[{"id":"pr","name":"Demo"}]})"},
    {"tasks_list",
     {{"project_id", "pr"}},
     "TaskService/ListTasks",
     R"(project_id: "pr")",
     "",
     ""},
    {"tasks_list",
     {{"project_id", "pr"}},
     "TaskService/ListTasks",
     R"(project_id: "pr")",
     R"(tasks { id: "t1" number: 1 title: "A" })",
     "i:t1;n:1;p:0 ::: A"},
    {"task_create",
     {{"project_id", "pr"}, {"title", "T"}},
     "TaskService/CreateTask",
     R"(project_id: "pr" title: "T" type: "task" priority: 1)",
     R"(id: "t2" number: 2 title: "T")",
     "t;i:t2;n:2;p:0;ti:T;/"},
    {"task_create",
     {{"project_id", "pr"},
      {"title", "T"},
      {"type", "bug"},
      {"priority", "critical"}},
     "TaskService/CreateTask",
     R"(project_id: "pr" title: "T" type: "bug" priority: 3)",
     "",
     "t;n:0;p:0;/"},
    {"task_create",
     {{"type", ""}, {"priority", "low"}},
     "TaskService/CreateTask",
     R"(type: "task")",
     "",
     "t;n:0;p:0;/"},
    {"task_create",
     {{"type", 5}, {"priority", "high"}},
     "TaskService/CreateTask",
     R"(type: "task" priority: 2)",
     "",
     "t;n:0;p:0;/"},
    {"task_create",
     {{"type", "epic"}, {"priority", "Critical"}},
     "TaskService/CreateTask",
     R"(type: "epic" priority: 1)",
     "",
     "t;n:0;p:0;/"},
    {"task_create",
     {{"priority", " high"}},
     "TaskService/CreateTask",
     R"(type: "task" priority: 1)",
     "",
     "t;n:0;p:0;/"},
    {"task_create",
     {{"priority", 3}},
     "TaskService/CreateTask",
     R"(type: "task" priority: 1)",
     "",
     "t;n:0;p:0;/"},
    {"task_get",
     {{"task_id", "#7"}},
     "TaskService/GetTask",
     R"(task_id: "#7")",
     R"(id: "t7" number: 7)",
     "t;i:t7;n:7;p:0;/"},
    {"task_move",
     {{"task_id", "t7"}, {"status", "DONE"}},
     "TaskService/MoveTask",
     R"(task_id: "t7" status: "DONE")",
     R"(id: "t7" status: "done")",
     "t;i:t7;n:0;s:d;p:0;/"},
    {"pipelines_list",
     {{"repo_id", "rp"}},
     "CICDService/ListPipelines",
     R"(repo_id: "rp")",
     "",
     "{}"},
    {"pipeline_get",
     {{"pipeline_id", "pl"}},
     "CICDService/GetPipeline",
     R"(id: "pl")",
     R"(id: "pl" branch: "main")",
     R"({"id":"pl","branch":"main"})"},
    {"message_send",
     {{"channel", "task:1"}, {"content", "hi"}},
     "MessageService/SendMessage",
     R"(channel: "task:1" content: "hi")",
     R"(id: "m1" content: "hi")",
     R"({"id":"m1","content":"hi"})"},
    {"message_send",
     {{"channel", "task:1"}},
     "MessageService/SendMessage",
     R"(channel: "task:1")",
     "",
     "{}"},
    {"message_history",
     {{"channel", "c"}},
     "MessageService/GetHistory",
     R"(channel: "c" limit: 50)",
     "has_more: true",
     R"({"has_more":true})"},
    {"docs_list", json::object(), "AdminService/ListDocs", "",
     R"(docs { name: "README" size: 12 })",
     R"({"docs":[{"name":"README","size":12}]})"},
    {"docs_read",
     {{"name", "README"}},
     "AdminService/GetDoc",
     R"(name: "README")",
     R"(name: "README" content: "# Title\n\n\"x\" <y>\n")",
     "# Title\n\n\"x\" <y>\n"},
    {"docs_read",
     {{"name", "EMPTY"}},
     "AdminService/GetDoc",
     R"(name: "EMPTY")",
     R"(name: "EMPTY")",
     ""},
    {"board",
     {{"project_id", "pr"}},
     "TaskService/GetBoard",
     R"(project_id: "pr")",
     R"(columns { count: 1 tasks { id: "t1" } })",
     R"({"columns":[{"tasks":[{"id":"t1"}],"count":1}]})"},
    {"memory_set",
     {{"agent_id", "a"},
      {"project_id", "pr"},
      {"key", "k"},
      {"value", "v"},
      {"category", "odd"}},
     "AgentMemoryService/SetMemory",
     R"(agent_id: "a" project_id: "pr" key: "k" value: "v" category: "odd")",
     R"(id: "m" key: "k")",
     R"({"id":"m","key":"k"})"},
    {"memory_set",
     {{"agent_id", "a"}, {"key", "k"}},
     "AgentMemoryService/SetMemory",
     R"(agent_id: "a" key: "k")",
     "",
     "{}"},
    {"memory_get",
     {{"agent_id", "a"}, {"project_id", "pr"}, {"key", "k"}},
     "AgentMemoryService/GetMemory",
     R"(agent_id: "a" project_id: "pr" key: "k")",
     R"(value: "v")",
     R"({"value":"v"})"},
    {"memory_list",
     {{"agent_id", "a"}, {"project_id", "pr"}},
     "AgentMemoryService/ListMemory",
     R"(agent_id: "a" project_id: "pr" limit: 50)",
     "",
     "{}"},
    {"memory_list",
     {{"agent_id", "a"}, {"project_id", "pr"}, {"category", "note"}},
     "AgentMemoryService/ListMemory",
     R"(agent_id: "a" project_id: "pr" category: "note" limit: 50)",
     R"(items { key: "k" })",
     R"({"items":[{"key":"k"}]})"},
    {"memory_delete",
     {{"agent_id", "a"}, {"project_id", "pr"}, {"key", "k"}},
     "AgentMemoryService/DeleteMemory",
     R"(agent_id: "a" project_id: "pr" key: "k")",
     "",
     "deleted"},
};

TEST_F(BackendToolsTest, EveryToolSendsItsRequestAndRendersTheAnswer) {
  // Collects the tools that have a row, to be compared with the catalogue after the loop.
  std::set<std::string> covered;
  for (const ToolCase& c : kToolCases) {
    // Most checks below let the loop go on, so the trace is what tells which row a failure belongs
    // to.
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    covered.insert(c.tool);
    // Drops the calls of the row before; otherwise onlyCall() would count them too. It comes
    // before SetReply() so that the new reply is in place when the tool runs.
    backend_->Reset();
    std::shared_ptr<google::protobuf::Message> answer =
        answerFor(c.method, c.answer);
    // Must be fatal: the next line dereferences the answer.
    ASSERT_NE(answer, nullptr);
    backend_->SetReply(c.method, devbackend::Answer(*answer));

    ToolResult r = call(c.tool, c.args);
    devbackend::Call got = onlyCall(c.method);
    // Checks the whole request, so a field filled by mistake fails the row just as a missing one
    // does.
    EXPECT_EQ(got.RequestText(), c.request);
    EXPECT_EQ(got.Header("authorization"), "Bearer tok");
    EXPECT_EQ(got.Header("x-halvoro-agent-id"), "agent-7");
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.text, c.want);
  }
  // Every backend tool has its case.
  std::set<std::string> backend;
  // Tools that hold an AsyncFn are the ones that go to the backend; the rest of the catalogue is
  // passed over. Comparing the two sets as equals catches both a new backend tool without a row
  // and a row for a tool that is not a backend tool.
  for (const ToolSpec& spec : allTools()) {
    if (std::holds_alternative<AsyncFn>(spec.fn)) backend.insert(spec.def.name);
  }
  EXPECT_EQ(covered, backend);
}

// Cancelling a call cancels its backend call at once.
TEST_F(BackendToolsTest, CancellingACallCancelsItsBackendCall) {
  devbackend::Reply held;
  // The backend takes the call but holds back its answer, so nothing but the cancel can end it.
  held.hold = true;
  backend_->QueueReplies("AdminService/GetSystemStatus", {held});
  // Shared between the test and the handler, since the call may finish on another thread. From
  // here on the name hides the fixture's call().
  auto call = std::make_shared<WaitedCall>();
  // Starts the handler directly rather than through runTool(), because the test has to act while
  // the call is still under way.
  std::get<AsyncHandler>(handlers_.at("status"))(json::object(), call);
  // Without this wait the cancel could come before the request had reached the backend, and the
  // test would not show that a running call is ended.
  ASSERT_TRUE(backend_->WaitForCalls(1));
  call->cancel();
  EXPECT_EQ(call->get().text, "rpc error: code = Canceled desc = CANCELLED");
}

// Arguments that are not an object must act like an empty object: the defaults still go out (limit
// 20 or 50, type "task", priority 1), and a tool without defaults sends an empty request. None of
// this is an error.
TEST_F(BackendToolsTest, NonObjectArgumentsReadAsAbsent) {
  const struct {
    std::string tool;
    std::string_view method, request;
  } kCases[] = {
      {"notes_search", "NotesService/SearchNotes", "limit: 20"},
      {"pr_create", "GitService/CreatePR", ""},
      {"task_create", "TaskService/CreateTask", R"(type: "task" priority: 1)"},
      {"message_history", "MessageService/GetHistory", "limit: 50"},
      {"memory_list", "AgentMemoryService/ListMemory", "limit: 50"},
  };
  // Null, an array, a string and a number: one of each kind, run against every tool above.
  for (const json& args : {json(), json::array({"x"}), json("s"), json(3)}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.tool + " " + args.dump());
      backend_->Reset();
      ToolResult r = call(c.tool, args);
      EXPECT_FALSE(r.is_error) << r.text;
      EXPECT_EQ(onlyCall(c.method).RequestText(), c.request);
    }
  }
}

// The limit is cut toward zero and held to the int32 range: 7.9 gives 7, -2.9 gives -2, 1e10 gives
// 2147483647 and -1e300 gives -2147483648. The default 50 stands in only when the member is absent
// or no number. A given 0 is kept, and as the field's default value it does not show in the
// request text.
TEST_F(BackendToolsTest, MessageHistoryLimit) {
  const struct {
    json limit;  // null: absent
    std::string_view request;
  } kCases[] = {
      {nullptr, R"(channel: "c" limit: 50)"},
      {10, R"(channel: "c" limit: 10)"},
      {7.9, R"(channel: "c" limit: 7)"},
      {-2.9, R"(channel: "c" limit: -2)"},
      {0, R"(channel: "c")"},
      {"10", R"(channel: "c" limit: 50)"},
      {true, R"(channel: "c" limit: 50)"},
      {json::object(), R"(channel: "c" limit: 50)"},
      {2147483647.9, R"(channel: "c" limit: 2147483647)"},
      {1e10, R"(channel: "c" limit: 2147483647)"},
      {-1e300, R"(channel: "c" limit: -2147483648)"},
      {-2147483648.5, R"(channel: "c" limit: -2147483648)"},
      {json(18446744073709551615ull), R"(channel: "c" limit: 2147483647)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit.dump());
    backend_->Reset();
    json args = {{"channel", "c"}};
    // The null row leaves the member out altogether, which tests an absent limit rather than a
    // JSON null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    // The result is not looked at; this test is only about the request sent.
    call("message_history", args);
    EXPECT_EQ(onlyCall("MessageService/GetHistory").RequestText(), c.request);
  }
}

// The four tools turn a good answer into text in different ways: JSON, a document's content, a
// fixed word and a task list. A failure must bypass all of them, so a failed memory_delete does
// not say "deleted".
TEST_F(BackendToolsTest, FailedCallIsAnErrorResult) {
  for (const auto& [tool, method] :
       std::vector<std::pair<std::string, std::string_view>>{
           {"notes_get", "NotesService/GetNote"},
           {"docs_read", "AdminService/GetDoc"},
           {"memory_delete", "AgentMemoryService/DeleteMemory"},
           {"tasks_list", "TaskService/ListTasks"}}) {
    SCOPED_TRACE(tool);
    backend_->Reset();
    backend_->SetReply(method, devbackend::Error(grpc::StatusCode::NOT_FOUND,
                                                 "no such thing"));
    // Empty arguments are enough, because the reply was set for the method and does not depend on
    // the request.
    ToolResult r = call(tool, json::object());
    EXPECT_TRUE(r.is_error);
    // The code appears by its mixed-case name, NotFound for NOT_FOUND, followed by the server's
    // message unchanged.
    EXPECT_EQ(r.text, "rpc error: code = NotFound desc = no such thing");
  }
}

// Task references: the tasks of project "proj" as ListTasks gives them.
class TaskRefTest : public BackendToolsTest {
 protected:
  // The base must run first: it unsets the project variable, so setting "proj" before it would be
  // undone.
  void SetUp() override {
    BackendToolsTest::SetUp();
    env_.Set(kProjectEnv, "proj");
  }

  // Sets what the backend lists from now on. The temporary record lives until the end of the whole
  // statement, long enough for Answer() to read it.
  void listTasks(std::string_view text) {
    backend_->SetReply(
        "TaskService/ListTasks",
        devbackend::Answer(*answerFor("TaskService/ListTasks", text)));
  }

  // The task_id that task_get sent for `ref`, and how many listings it made.
  std::pair<std::string, size_t> resolve(const json& ref) {
    backend_->Reset();
    listTasks(tasks_);
    // A null `ref` leaves task_id out, while a number such as 7 is passed on as a JSON number.
    // Both must reach the backend as an empty id.
    json args = json::object();
    if (!ref.is_null()) args["task_id"] = ref;
    call("task_get", args);
    std::vector<devbackend::Call> gets =
        backend_->CallsTo("TaskService/GetTask");
    // However the lookup ends, task_get must still send exactly one GetTask.
    EXPECT_EQ(gets.size(), 1u);
    std::string sent;
    if (!gets.empty()) sent = gets[0].RequestAs<v1::TaskRequest>()->task_id();
    std::vector<devbackend::Call> lists =
        backend_->CallsTo("TaskService/ListTasks");
    // Each listing must name the current project and ask for kTaskRefListLimit tasks. With no
    // listing the loop does nothing; the caller checks the count.
    for (const devbackend::Call& l : lists) {
      EXPECT_EQ(l.RequestText(), R"(project_id: "proj" limit: 100000)");
    }
    return {sent, lists.size()};
  }

  // Also the id of the last task in tasks_, so it can be reached by its number -3, by "#" plus the
  // id, or as is.
  static constexpr std::string_view kFullID =
      "aaaaaaaa-0000-4000-8000-000000000001";
  // Chosen for the edge cases: two tasks share number 7, so list order matters; two ids begin with
  // "abd", so that prefix is ambiguous; and one id begins with twenty nines, too large for a
  // 64-bit number. Not const, so a test can put in its own list.
  std::string tasks_ =
      R"(tasks { id: "abc12345-1111-4000-8000-000000000007" number: 7 })"
      R"(tasks { id: "abd00000-2222-4000-8000-000000000008" number: 8 })"
      R"(tasks { id: "abd11111-3333-4000-8000-000000000009" number: 7 })"
      R"(tasks { id: "99999999999999999999-task" number: 9 })"
      R"(tasks { id: "aaaaaaaa-0000-4000-8000-000000000001" number: -3 })";
};

TEST_F(TaskRefTest, ResolvesNumbersAndPrefixes) {
  const std::string kSeven = "abc12345-1111-4000-8000-000000000007";
  // Only one "#" is taken off: "#+0007" becomes "+0007", the number 7, but "##7" becomes "#7",
  // which is neither a number nor the start of an id. Text that is no 64-bit number is tried as a
  // prefix. "#" before a full id makes it 37 bytes, so it is looked up instead of being sent
  // straight on.
  const struct {
    // JSON rather than a string, so that the rows can also give a number or null.
    json ref;
    // When nothing matches, this is the reference as written, with its "#".
    std::string want;
    // Tells apart references that come back unchanged: "#42" was looked up and not found, while
    // "#" was never looked up.
    size_t listings;
  } kCases[] = {
      {"#7", kSeven, 1},  // the first task numbered 7
      {"7", kSeven, 1},
      {"007", kSeven, 1},
      {"+7", kSeven, 1},
      {"#+0007", kSeven, 1},
      {"-3", std::string(kFullID), 1},
      {"4294967303", "4294967303", 1},                    // 2^32 + 7 is not 7
      {"9223372036854775808", "9223372036854775808", 1},  // no int64, no id
      {"99999999999999999999", "99999999999999999999-task", 1},  // a prefix
      {"#42", "#42", 1},
      {"abc", kSeven, 1},
      {"#abc1", kSeven, 1},
      {"abd", "abd", 1},  // two tasks
      {"abd1", "abd11111-3333-4000-8000-000000000009", 1},
      {"ABC", "ABC", 1},
      {"##7", "##7", 1},
      {"7 ", "7 ", 1},
      {"#" + std::string(kFullID), std::string(kFullID), 1},
      {"#bbbbbbbb-0000-4000-8000-000000000001",
       "#bbbbbbbb-0000-4000-8000-000000000001", 1},
      // A full id is sent as is without listing, known or not.
      {std::string(kFullID), std::string(kFullID), 0},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
       "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", 0},
      // An empty reference names no task.
      {"", "", 0},
      {"#", "#", 0},
      {7, "", 0},
      {nullptr, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ref.dump());
    auto [sent, listings] = resolve(c.ref);
    EXPECT_EQ(sent, c.want);
    EXPECT_EQ(listings, c.listings);
  }
}

// Every id begins with the empty text, so with a single task in the project an empty prefix would
// match just that one. The reference has to be ruled out before the lookup, or a call without an
// id would act on this task.
TEST_F(TaskRefTest, EmptyReferenceStaysEmptyWithOneTask) {
  tasks_ = R"(tasks { id: "only" number: 1 })";
  for (const json& ref : {json(""), json("#"), json(7)}) {
    SCOPED_TRACE(ref.dump());
    // A reference that is not a string reads as empty text, so 7 sends "" and not "7".
    EXPECT_EQ(resolve(ref).first,
              ref.is_string() ? ref.get<std::string>() : "");
  }
}

// An empty variable counts as no project. resolve() still prepares a list holding a task 7, so a
// listing made by mistake would show both in the id sent and in the count.
TEST_F(TaskRefTest, ProjectUnsetOrEmptySendsTheReference) {
  for (bool empty : {false, true}) {
    if (empty) {
      env_.Set(kProjectEnv, "");
    } else {
      env_.Unset(kProjectEnv);
    }
    auto [sent, listings] = resolve("#7");
    EXPECT_EQ(sent, "#7");
    EXPECT_EQ(listings, 0u);
  }
}

TEST_F(TaskRefTest, ProjectIsReadAtEveryUse) {
  // Changed after SetUp() has registered the tools, so a project remembered at registration would
  // still give "proj" below.
  env_.Set(kProjectEnv, "other");
  backend_->Reset();
  call("task_get", {{"task_id", "#7"}});
  std::vector<devbackend::Call> lists =
      backend_->CallsTo("TaskService/ListTasks");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].RequestText(), R"(project_id: "other" limit: 100000)");
}

// The listing's own error must not reach the caller. The move goes out with "#7" as given, and the
// result carries the answer to the move, not "down".
TEST_F(TaskRefTest, FailedListingSendsTheReference) {
  backend_->Reset();
  backend_->SetReply("TaskService/ListTasks",
                     devbackend::Error(grpc::StatusCode::UNAVAILABLE, "down"));
  backend_->SetReply(
      "TaskService/MoveTask",
      devbackend::Error(grpc::StatusCode::NOT_FOUND, "no task #7"));
  ToolResult r = call("task_move", {{"task_id", "#7"}, {"status", "done"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "rpc error: code = NotFound desc = no task #7");
  std::vector<devbackend::Call> moves =
      backend_->CallsTo("TaskService/MoveTask");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].RequestText(), R"(task_id: "#7" status: "done")");
}

TEST_F(TaskRefTest, TaskMoveResolvesToo) {
  backend_->Reset();
  listTasks(tasks_);
  call("task_move", {{"task_id", "8"}, {"status", "review"}});
  // Calls() keeps the order of arrival: the listing has to come first, since the id in the move is
  // taken from its answer. Here "8" is the number of the second task.
  std::vector<devbackend::Call> calls = backend_->Calls();
  // Fatal, because both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/halvoro.v1.TaskService/ListTasks");
  EXPECT_EQ(
      calls[1].RequestText(),
      R"(task_id: "abd00000-2222-4000-8000-000000000008" status: "review")");
}

// Building the catalogue checks every backend tool's fills against its
// request type (a misfit aborts): every backend tool is built here.
TEST(FillCheckTest, EveryBackendToolFitsItsRequest) {
  // The work is in calling allTools(), which builds the catalogue; a misfit would end the process
  // there. The check itself only shows that there was something to build.
  EXPECT_FALSE(allTools().empty());
}

// fillsProblem() returns the problem as text instead of aborting, so many misfits can be checked
// in one process.
TEST(FillCheckTest, MisfitsAreNamed) {
  const google::protobuf::Descriptor& req =
      *v1::CreateTaskRequest::descriptor();
  const std::string of = " of halvoro.v1.CreateTaskRequest";
  const struct {
    std::vector<FieldFill> fills;
    // Empty when the fills fit. The first row shows that a task reference fits a plain string
    // field and a fixed number an int32 field.
    std::string problem;
  } cases[] = {
      {{fill::str("project_id"), fill::fixed("priority", 2),
        fill::taskRef("title")},
       ""},
      {{fill::str("projectid")}, "no field \"projectid\"" + of},
      {{fill::str("labels")}, "field \"labels\"" + of + " is repeated"},
      {{fill::str("priority")}, "field \"priority\"" + of + " is not a string"},
      {{fill::taskRef("priority")},
       "field \"priority\"" + of + " is not a string"},
      {{fill::fixed("title", 1)}, "field \"title\"" + of + " is not an int32"},
      {{fill::str("title"), fill::str("title", "name")},
       "field \"title\"" + of + " is filled twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillsProblem(req, c.fills), c.problem);
  }
}

TEST(FillCheckDeathTest, MisfitAbortsRegistration) {
  // In this style the child process starts the test program afresh instead of going on from a bare
  // fork, which matters in a program where gRPC may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma between the template arguments. The last argument is a pattern searched for in
  // the error output, so text around it does not matter.
  EXPECT_DEATH(
      (backendTool<&KxClients::task,
                   &v1::TaskService::Stub::PrepareAsyncCreateTask>(
          {.def = {.name = "broken_tool"}}, {fill::str("no_such_field")})),
      "tool broken_tool: no field \"no_such_field\"");
}

}  // namespace
}  // namespace halvoro::mcp
