/*
 * Checks the sample data from the outside, through gRPC calls to a running backend. The fixture
 * starts a new backend for each test and loads the sample into it, so tasks, messages or notes
 * made in one test are not seen by another. One test walks the whole schema with untyped calls;
 * the others use generated stubs and follow a change from the call that makes it to a later read.
 * The expected counts come from the tables in sample_data.cc and must be kept in step with them.
 */
#include "devbackend/sample.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>

#include "devbackend/test_support.h"
#include "halvoro/v1/agent.grpc.pb.h"
#include "halvoro/v1/git.grpc.pb.h"
#include "halvoro/v1/messages.grpc.pb.h"
#include "halvoro/v1/tasks.grpc.pb.h"
#include "proto/schema.h"

namespace halvoro::devbackend {
namespace {

class SampleTest : public testing::Test {
 protected:
  void SetUp() override {
    // Stops here when the backend did not start; backend_ would still be null and the next line
    // dereferences it. After a fatal failure in SetUp, gtest skips the test body.
    ASSERT_NO_FATAL_FAILURE(StartBackend(&backend_));
    ServeSampleData(backend_.get());
    channel_ = grpc::CreateChannel(backend_->address(),
                                   grpc::InsecureChannelCredentials());
    tasks_ = v1::TaskService::NewStub(channel_);
  }

  // Makes a new context per call, since gRPC does not allow one to be reused. The deadline turns a
  // hanging call into an error after 20 seconds. In ctx().get() the temporary lives until the end
  // of the full expression, which covers a blocking call.
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::seconds(20));
    return c;
  }

  // A failed call is recorded but does not stop the test; the caller then gets whatever the list
  // holds, normally nothing, and its size check fails too.
  v1::TaskList listTasks() {
    v1::ListTasksRequest req;
    req.set_project_id(kSampleProject);
    v1::TaskList list;
    EXPECT_TRUE(tasks_->ListTasks(ctx().get(), req, &list).ok());
    return list;
  }

  // Declared first so that it is destroyed last, after the stub and the channel that talk to it.
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::TaskService::Stub> tasks_;
};

// Every method has a sample handler of the right types: an empty request
// gets an answer or a NotFound/InvalidArgument, never a server fault.
TEST_F(SampleTest, EveryMethodAnswersAnEmptyRequest) {
  // Sends raw bytes to a path, so the loop can reach services for which no generated stub is
  // included here.
  grpc::GenericStub stub(channel_);
  for (const auto* service : schema::Services()) {
    for (int i = 0; i < service->method_count(); ++i) {
      std::string path =
          "/" + service->full_name() + "/" + service->method(i)->name();
      SCOPED_TRACE(path);
      // Zero bytes are a valid encoding of a message with all fields at their defaults, so the
      // same request fits every method.
      grpc::Slice nothing("");
      grpc::ByteBuffer in(&nothing, 1), out;
      std::promise<grpc::Status> done;
      auto c = ctx();
      stub.UnaryCall(c.get(), path, grpc::StubOptions(), &in, &out,
                     [&](grpc::Status s) { done.set_value(std::move(s)); });
      // Waits for the callback. The context, both buffers and the promise are locals of this loop
      // pass and must outlive the call.
      grpc::StatusCode code = done.get_future().get().error_code();
      // Other codes fail, among them UNIMPLEMENTED, INTERNAL and the DEADLINE_EXCEEDED of a call
      // that hangs.
      EXPECT_TRUE(code == grpc::StatusCode::OK ||
                  code == grpc::StatusCode::NOT_FOUND ||
                  code == grpc::StatusCode::INVALID_ARGUMENT)
          << code;
    }
  }
}

TEST_F(SampleTest, TasksAreCreatedMovedAndListed) {
  ASSERT_EQ(listTasks().tasks_size(), 4);
  v1::CreateTaskRequest create;
  create.set_project_id(kSampleProject);
  create.set_title("New work");
  create.set_type("bug");
  create.set_priority(2);
  v1::Task made;
  ASSERT_TRUE(tasks_->CreateTask(ctx().get(), create, &made).ok());
  // The sample uses numbers 1 to 4.
  EXPECT_EQ(made.number(), 5);
  // 32 hex digits and 4 hyphens, the form of the sample ids.
  EXPECT_EQ(made.id().size(), 36u);
  EXPECT_EQ(made.status(), "backlog");

  v1::MoveTaskRequest move;
  move.set_task_id(made.id());
  move.set_status("review");
  v1::Task moved;
  ASSERT_TRUE(tasks_->MoveTask(ctx().get(), move, &moved).ok());
  // Reads the task back, since the answer to MoveTask alone would not show that the stored task
  // changed.
  v1::TaskRequest get;
  get.set_task_id(made.id());
  v1::Task got;
  ASSERT_TRUE(tasks_->GetTask(ctx().get(), get, &got).ok());
  EXPECT_EQ(got.status(), "review");
  EXPECT_EQ(listTasks().tasks_size(), 5);

  // The request still names an existing task, so only the status can be the reason for the
  // refusal.
  move.set_status("sideways");
  EXPECT_EQ(tasks_->MoveTask(ctx().get(), move, &moved).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  get.set_task_id("nope");
  EXPECT_EQ(tasks_->GetTask(ctx().get(), get, &got).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// A task row shows the first eight characters of the task's id; they must
// name one task, also among tasks made here. Two sample tasks share their
// first six characters, so a six-character prefix is ambiguous.
TEST_F(SampleTest, EightCharactersNameOneTask) {
  for (const char* title : {"One more", "And another"}) {
    v1::CreateTaskRequest create;
    create.set_project_id(kSampleProject);
    create.set_title(title);
    v1::Task made;
    ASSERT_TRUE(tasks_->CreateTask(ctx().get(), create, &made).ok());
  }
  v1::TaskList list = listTasks();
  ASSERT_EQ(list.tasks_size(), 6);
  int sharing_six = 0;
  for (const v1::Task& task : list.tasks()) {
    // Each task also matches itself, so a count of 1 means that no other task has the prefix.
    int eight = 0, six = 0;
    for (const v1::Task& other : list.tasks()) {
      eight += other.id().starts_with(task.id().substr(0, 8));
      six += other.id().starts_with(task.id().substr(0, 6));
    }
    EXPECT_EQ(eight, 1) << task.id();
    if (six > 1) ++sharing_six;
  }
  // Counts tasks, not pairs: 7a3e9d21 and 7a3e9dc8 each find the other. It also means neither new
  // task shares six characters with another.
  EXPECT_EQ(sharing_six, 2);
}

TEST_F(SampleTest, RepositoryFilesByPath) {
  auto git = v1::GitService::NewStub(channel_);
  v1::FileRequest req;
  req.set_repo_id("r-web");
  req.set_ref("main");
  req.set_path("src/session.js");
  v1::FileResponse file;
  ASSERT_TRUE(git->GetFileContent(ctx().get(), req, &file).ok());
  EXPECT_GT(file.content().size(), 4096u);
  // The size field must count the same bytes as the content; the cast avoids comparing signed with
  // unsigned.
  EXPECT_EQ(file.size(), static_cast<int64_t>(file.content().size()));
  req.set_path("README.md");
  ASSERT_TRUE(git->GetFileContent(ctx().get(), req, &file).ok());
  EXPECT_EQ(file.path(), "README.md");
  req.set_path("src/missing.js");
  EXPECT_EQ(git->GetFileContent(ctx().get(), req, &file).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(SampleTest, BoardGroupsTasksByStatus) {
  v1::GetBoardRequest req;
  req.set_project_id(kSampleProject);
  v1::BoardState board;
  ASSERT_TRUE(tasks_->GetBoard(ctx().get(), req, &board).ok());
  EXPECT_EQ(board.stats().total_tasks(), 4);
  EXPECT_EQ(board.stats().blocked_tasks(), 1);
  // The four sample tasks have four different statuses, so at least one of the five columns is
  // empty and still listed.
  ASSERT_EQ(board.columns_size(), 5);
  EXPECT_EQ(board.columns(2).column().status(), "in_progress");
  EXPECT_EQ(board.columns(2).count(), 1);
}

TEST_F(SampleTest, MemoryNotesRoundTrip) {
  auto memory = v1::AgentMemoryService::NewStub(channel_);
  v1::SetMemoryRequest set;
  set.set_agent_id("a1");
  set.set_project_id(kSampleProject);
  set.set_key("broken_fn");
  set.set_value("parseDate");
  set.set_category("warning");
  v1::AgentMemory note;
  ASSERT_TRUE(memory->SetMemory(ctx().get(), set, &note).ok());

  v1::ListMemoryRequest list;
  list.set_agent_id("a1");
  list.set_project_id(kSampleProject);
  v1::AgentMemoryList notes;
  ASSERT_TRUE(memory->ListMemory(ctx().get(), list, &notes).ok());
  ASSERT_EQ(notes.items_size(), 1);
  EXPECT_EQ(notes.items(0).value(), "parseDate");

  v1::DeleteMemoryRequest del;
  del.set_agent_id("a1");
  del.set_project_id(kSampleProject);
  del.set_key("broken_fn");
  v1::Empty empty;
  EXPECT_TRUE(memory->DeleteMemory(ctx().get(), del, &empty).ok());
  // The same request again: NOT_FOUND proves that the first call removed the note.
  EXPECT_EQ(memory->DeleteMemory(ctx().get(), del, &empty).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(SampleTest, SentMessagesJoinTheHistory) {
  auto messages = v1::MessageService::NewStub(channel_);
  v1::SendMessageRequest send;
  send.set_channel("project:demo");
  send.set_content("hello");
  v1::Message sent;
  ASSERT_TRUE(messages->SendMessage(ctx().get(), send, &sent).ok());
  v1::GetHistoryRequest history;
  history.set_channel("project:demo");
  // Two sample messages and the new one make three. A limit of 2 must give the newest two, oldest
  // first, so "hello" is at index 1 and m-1 is left over for has_more.
  history.set_limit(2);
  v1::MessageList list;
  ASSERT_TRUE(messages->GetHistory(ctx().get(), history, &list).ok());
  ASSERT_EQ(list.messages_size(), 2);
  EXPECT_EQ(list.messages(1).content(), "hello");
  EXPECT_TRUE(list.has_more());
}

}  // namespace
}  // namespace halvoro::devbackend
