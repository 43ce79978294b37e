#include "devbackend/devbackend.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "devbackend/test_support.h"
#include "devbackend/testcerts.h"
#include "halvoro/v1/tasks.grpc.pb.h"
#include "proto/schema.h"

namespace halvoro::devbackend {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<grpc::ClientContext> context(const Metadata& metadata = {}) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::seconds(20));
  for (const auto& [key, value] : metadata) ctx->AddMetadata(key, value);
  return ctx;
}

// One unary call by path with raw bytes, as a client without generated code
// would make it.
grpc::Status rawCall(const std::shared_ptr<grpc::Channel>& channel,
                     const std::string& path, const std::string& request,
                     std::string* answer) {
  grpc::GenericStub stub(channel);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1), out;
  auto ctx = context();
  std::promise<grpc::Status> done;
  stub.UnaryCall(ctx.get(), path, grpc::StubOptions(), &in, &out,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  std::vector<grpc::Slice> slices;
  answer->clear();
  if (status.ok() && out.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) {
      answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return status;
}

v1::Task task(const std::string& id, int number) {
  v1::Task t;
  t.set_id(id);
  t.set_number(number);
  return t;
}

class BackendTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend(&backend_));
    channel_ = grpc::CreateChannel(backend_->address(),
                                   grpc::InsecureChannelCredentials());
    tasks_ = v1::TaskService::NewStub(channel_);
  }

  grpc::Status getTask(const std::string& id, v1::Task* answer,
                       const Metadata& md = {}) {
    v1::TaskRequest req;
    req.set_task_id(id);
    return tasks_->GetTask(context(md).get(), req, answer);
  }

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::TaskService::Stub> tasks_;
};

TEST_F(BackendTest, ServesEverySchemaMethodWithItsEmptyAnswer) {
  std::vector<std::string> paths;
  for (const auto* service : schema::Services()) {
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      std::string path = "/" + service->full_name() + "/" + method->name();
      SCOPED_TRACE(path);
      std::string answer = "unset";
      grpc::Status status = rawCall(channel_, path, "", &answer);
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(answer, "");
      paths.push_back(path);
    }
  }
  ASSERT_EQ(paths.size(), 34u);
  std::vector<Call> calls = backend_->Calls();
  ASSERT_EQ(calls.size(), paths.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, paths[i]);
    ASSERT_NE(calls[i].request, nullptr) << paths[i];
    EXPECT_EQ(calls[i].request->GetDescriptor(),
              schema::FindMethod(paths[i])->input_type());
  }
}

TEST_F(BackendTest, RecordsDecodedRequestAndMetadata) {
  v1::Task answer;
  ASSERT_TRUE(getTask("abc", &answer,
                      {{"authorization", "Bearer tok"},
                       {"x-halvoro-source", "mcp"},
                       {"x-halvoro-mcp-scopes", "git, tasks"},
                       {"x-halvoro-agent-id", ""}})
                  .ok());
  ASSERT_TRUE(getTask("", &answer, {{"x-halvoro-source", "mcp"}}).ok());

  std::vector<Call> calls = backend_->CallsTo("TaskService/GetTask");
  ASSERT_EQ(calls.size(), 2u);
  const Call& first = calls[0];
  EXPECT_EQ(first.method, "/halvoro.v1.TaskService/GetTask");
  ASSERT_NE(first.RequestAs<v1::TaskRequest>(), nullptr);
  EXPECT_EQ(first.RequestAs<v1::TaskRequest>()->task_id(), "abc");
  EXPECT_EQ(first.RequestAs<v1::Task>(), nullptr);
  EXPECT_EQ(first.RequestText(), R"(task_id: "abc")");
  EXPECT_EQ(first.Header("authorization"), "Bearer tok");
  EXPECT_EQ(first.Header("x-halvoro-mcp-scopes"), "git, tasks");
  EXPECT_EQ(first.Header("x-halvoro-agent-id"), "");
  EXPECT_EQ(first.metadata.size(), 4u);  // gRPC's own keys are left out
  for (const auto& [key, value] : first.metadata) {
    EXPECT_TRUE(key == "authorization" || key.rfind("x-halvoro-", 0) == 0)
        << key;
  }

  const Call& second = calls[1];
  EXPECT_EQ(second.Header("authorization"), std::nullopt);
  EXPECT_EQ(second.RequestText(), "");
  EXPECT_EQ(second.RequestAs<v1::TaskRequest>()->ByteSizeLong(), 0u);
}

TEST_F(BackendTest, AnswersProgrammedRecordsAndErrors) {
  backend_->SetReply("TaskService/GetTask", Answer(task("t1", 7)));
  backend_->SetReply("/halvoro.v1.TaskService/MoveTask",
                     Error(grpc::StatusCode::NOT_FOUND, "no such task"));
  backend_->SetReply("TaskService/CreateTask", Answer(v1::TaskList()));

  v1::Task got;
  ASSERT_TRUE(getTask("t1", &got).ok());
  EXPECT_EQ(got.id(), "t1");
  EXPECT_EQ(got.number(), 7);

  v1::MoveTaskRequest move;
  grpc::Status status = tasks_->MoveTask(context().get(), move, &got);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such task");

  status = tasks_->CreateTask(context().get(), v1::CreateTaskRequest(), &got);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "devbackend: answer is a halvoro.v1.TaskList, "
            "/halvoro.v1.TaskService/CreateTask answers halvoro.v1.Task");
}

TEST_F(BackendTest, QueuedRepliesComeBeforeTheStandingReply) {
  backend_->SetReply("TaskService/GetTask", Answer(task("standing", 0)));
  backend_->QueueReplies(
      "TaskService/GetTask",
      {Answer(task("first", 0)), Error(grpc::StatusCode::UNAVAILABLE, "down")});
  v1::Task got;
  EXPECT_TRUE(getTask("", &got).ok());
  EXPECT_EQ(got.id(), "first");
  EXPECT_EQ(getTask("", &got).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(getTask("", &got).ok());
  EXPECT_EQ(got.id(), "standing");
  EXPECT_TRUE(getTask("", &got).ok());
  EXPECT_EQ(got.id(), "standing");
}

TEST_F(BackendTest, HandlerAnswersFromTheRequest) {
  backend_->SetHandler(
      "TaskService/ListTasks", [](const google::protobuf::Message& m) {
        const auto& req = dynamic_cast<const v1::ListTasksRequest&>(m);
        v1::TaskList list;
        if (req.project_id() == "p1") *list.add_tasks() = task("a-1", 1);
        return Answer(list);
      });
  v1::ListTasksRequest req;
  v1::TaskList list;
  req.set_project_id("p1");
  ASSERT_TRUE(tasks_->ListTasks(context().get(), req, &list).ok());
  ASSERT_EQ(list.tasks_size(), 1);
  EXPECT_EQ(list.tasks(0).id(), "a-1");
  req.set_project_id("p2");
  ASSERT_TRUE(tasks_->ListTasks(context().get(), req, &list).ok());
  EXPECT_EQ(list.tasks_size(), 0);
}

TEST_F(BackendTest, HeldCallsAreInFlightTogether) {
  Reply held = Answer(task("t", 1));
  held.hold = true;
  backend_->SetReply("TaskService/GetTask", held);
  std::vector<std::thread> clients;
  std::vector<grpc::Status> statuses(5);
  for (auto& status : statuses) {
    clients.emplace_back([this, &status] {
      v1::Task got;
      status = getTask("t", &got);
    });
  }
  ASSERT_TRUE(backend_->WaitForCalls(5));
  EXPECT_EQ(backend_->MaxInFlight(), 5);
  backend_->ReleaseHeld();
  for (auto& client : clients) client.join();
  for (const auto& status : statuses)
    EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(BackendTest, DelaysAnswers) {
  backend_->SetReply("TaskService/GetTask",
                     Answer(task("t", 1), milliseconds(100)));
  auto start = std::chrono::steady_clock::now();
  v1::Task got;
  ASSERT_TRUE(getTask("t", &got).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  EXPECT_EQ(got.id(), "t");
}

// Options::delay holds back every answer, the handler's too, and the waiting
// calls are in flight together rather than one after another.
TEST(BackendDelayTest, DelaysEveryAnswerWithCallsWaitingTogether) {
  constexpr int kCallers = 24;
  constexpr milliseconds kDelay(500);
  std::unique_ptr<Backend> backend;
  ASSERT_NO_FATAL_FAILURE(StartBackend(&backend, {.delay = kDelay}));
  backend->SetHandler("TaskService/GetTask",
                      [](const auto&) { return Answer(task("t", 1)); });
  auto stub = v1::TaskService::NewStub(grpc::CreateChannel(
      backend->address(), grpc::InsecureChannelCredentials()));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&stub] {
      v1::TaskRequest req;
      v1::Task got;
      return stub->GetTask(context().get(), req, &got);
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  // All arrive long before the first is answered, unless the machine stalls
  // for the whole delay.
  EXPECT_GT(backend->MaxInFlight(), kCallers / 2);
}

// A server run on its own keeps no calls, and still answers and counts them.
TEST(BackendRecordTest, KeepsNoCallsWhenTold) {
  std::unique_ptr<Backend> backend;
  ASSERT_NO_FATAL_FAILURE(StartBackend(&backend, {.record_calls = false}));
  backend->SetHandler("TaskService/GetTask",
                      [](const auto&) { return Answer(task("t", 7)); });
  auto stub = v1::TaskService::NewStub(grpc::CreateChannel(
      backend->address(), grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 3; ++i) {
    v1::TaskRequest req;
    v1::Task got;
    ASSERT_TRUE(stub->GetTask(context().get(), req, &got).ok());
    EXPECT_EQ(got.number(), 7);
  }
  EXPECT_TRUE(backend->Calls().empty());
  EXPECT_EQ(backend->MaxInFlight(), 1);
}
// Shutting down answers calls still waiting on a delay or a hold rather than
// leaving them to time out.
TEST_F(BackendTest, ShutdownAnswersWaitingCalls) {
  backend_->QueueReplies(
      "TaskService/GetTask",
      {Answer(task("late", 1), std::chrono::hours(1)), Reply{.hold = true}});
  auto late = std::async(std::launch::async, [this] {
    v1::Task got;
    return getTask("t", &got);
  });
  auto held = std::async(std::launch::async, [this] {
    v1::Task got;
    return getTask("t", &got);
  });
  ASSERT_TRUE(backend_->WaitForCalls(2));
  backend_.reset();
  EXPECT_TRUE(late.get().ok());
  EXPECT_TRUE(held.get().ok());
}

TEST_F(BackendTest, UnknownMethodIsUnimplementedAndRecorded) {
  std::string answer;
  grpc::Status status =
      rawCall(channel_, "/halvoro.v1.TaskService/Nope", "", &answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  std::vector<Call> calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/halvoro.v1.TaskService/Nope");
  EXPECT_EQ(calls[0].request, nullptr);
}

TEST_F(BackendTest, UndecodableRequestIsAnError) {
  std::string answer;
  grpc::Status status = rawCall(channel_, "/halvoro.v1.TaskService/GetTask",
                                "\x0a\x05"
                                "ab",
                                &answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "devbackend: request is not a halvoro.v1.TaskRequest");
}

TEST_F(BackendTest, ResetForgetsCallsAndReplies) {
  backend_->SetReply("TaskService/GetTask",
                     Error(grpc::StatusCode::INTERNAL, "x"));
  v1::Task got;
  EXPECT_FALSE(getTask("", &got).ok());
  backend_->Reset();
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_TRUE(getTask("", &got).ok());
  EXPECT_EQ(backend_->Calls().size(), 1u);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TestCertsTest, WritesPemFilesAndRemovesThem) {
  std::string dir;
  {
    absl::StatusOr<std::unique_ptr<TestCerts>> certs = TestCerts::Make();
    ASSERT_TRUE(certs.ok()) << certs.status();
    const TestCerts& c = **certs;
    dir = c.dir;
    EXPECT_EQ(readFile(c.ca_file), c.ca_pem);
    EXPECT_EQ(readFile(c.other_ca_file), c.other_ca_pem);
    EXPECT_EQ(readFile(c.server_cert_file), c.server_cert_pem);
    EXPECT_EQ(readFile(c.server_key_file), c.server_key_pem);
    EXPECT_EQ(c.ca_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(c.server_key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(c.server_key_pem.find("CERTIFICATE"), std::string::npos);
    EXPECT_NE(c.ca_pem, c.other_ca_pem);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(BackendTlsTest, ServesTlsThatVerifiesAgainstItsCaOnly) {
  absl::StatusOr<std::unique_ptr<TestCerts>> made = TestCerts::Make();
  ASSERT_TRUE(made.ok()) << made.status();
  const TestCerts& certs = **made;
  struct Case {
    const char* name = "";
    const std::string* cert = nullptr;
    const std::string* key = nullptr;
    const std::string* roots = nullptr;
    bool ok = false;
  };
  const Case kCases[] = {
      {"signed by the trusted CA", &certs.server_cert_pem,
       &certs.server_key_pem, &certs.ca_pem, true},
      {"unrelated CA", &certs.server_cert_pem, &certs.server_key_pem,
       &certs.other_ca_pem, false},
      {"name does not match", &certs.misnamed_cert_pem, &certs.misnamed_key_pem,
       &certs.ca_pem, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto backend = Backend::Start({.cert_pem = *c.cert, .key_pem = *c.key});
    ASSERT_TRUE(backend.ok()) << backend.status();
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = *c.roots;
    auto stub = v1::TaskService::NewStub(
        grpc::CreateChannel((*backend)->address(), grpc::SslCredentials(tls)));
    v1::Task got;
    grpc::Status status =
        stub->GetTask(context().get(), v1::TaskRequest(), &got);
    EXPECT_EQ(status.ok(), c.ok) << status.error_message();
    if (!c.ok) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    EXPECT_EQ((*backend)->Calls().size(), c.ok ? 1u : 0u);
  }
}

TEST(BackendTlsTest, RefusesHalfATlsConfiguration) {
  auto backend = Backend::Start({.cert_pem = "x", .key_pem = ""});
  EXPECT_TRUE(absl::IsInvalidArgument(backend.status()));
}

}  // namespace
}  // namespace halvoro::devbackend
