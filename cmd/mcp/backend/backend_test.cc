/*
 * Exercises the backend client from its text helpers up to whole calls over plaintext and TLS. The
 * first tests need no server: they compare error texts, method names and metadata checks with
 * tables of expected results. The others open a channel with openChannel(), build the stubs with
 * kxClients() and call a fake backend in the same process, which hands out prepared replies and
 * records the calls it gets. Single calls go through callAndWait(), which returns the final status
 * and fills in the answer, while the lane tests use startCall() with a CallLoop of their own. TLS
 * behaviour is steered through environment variables, so these must be set before the channel is
 * opened.
 */
#include "cmd/mcp/backend/backend.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/mcp/backend/backend_testing.h"
#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "devbackend/testcerts.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"
#include "internal/config/tls.h"
#include "internal/testutil/loopback.h"

namespace halvoro::mcp {
namespace {

// Plaintext is the default, so a test that wants TLS has to pass false for `insecure`. Fields not
// set here, such as call_timeout, keep the defaults of Settings.
Settings makeSettings(std::string token, std::string scopes,
                      std::string agent_id, std::string addr = "",
                      bool insecure = true) {
  Settings s;
  s.addr = std::move(addr);
  s.token = std::move(token);
  s.insecure = insecure;
  s.scopes = std::move(scopes);
  s.agent_id = std::move(agent_id);
  return s;
}

// The rows walk through the codes 0 to 16 by name and then step outside that range (17, 31, -1),
// where the number itself must show up as Code(<n>). The size-limit row pairs code 8 with gRPC's
// own wording; the same wording under code 13 has to pass through unchanged, so the rewrite
// depends on the code as well as on the text.
TEST(RpcErrorTextTest, NamesCodesAndRewritesTheSizeLimit) {
  const std::tuple<int, std::string, std::string_view> kCases[] = {
      {0, "", "rpc error: code = OK desc = "},
      {1, "context canceled",
       "rpc error: code = Canceled desc = context canceled"},
      {2, "boom", "rpc error: code = Unknown desc = boom"},
      {3, "bad", "rpc error: code = InvalidArgument desc = bad"},
      {4, "late", "rpc error: code = DeadlineExceeded desc = late"},
      {5, "task not found", "rpc error: code = NotFound desc = task not found"},
      {6, "x", "rpc error: code = AlreadyExists desc = x"},
      {7, "x", "rpc error: code = PermissionDenied desc = x"},
      {8, "quota", "rpc error: code = ResourceExhausted desc = quota"},
      {9, "x", "rpc error: code = FailedPrecondition desc = x"},
      {10, "x", "rpc error: code = Aborted desc = x"},
      {11, "x", "rpc error: code = OutOfRange desc = x"},
      {12, "x", "rpc error: code = Unimplemented desc = x"},
      {13, "x", "rpc error: code = Internal desc = x"},
      {14, "down", "rpc error: code = Unavailable desc = down"},
      {15, "x", "rpc error: code = DataLoss desc = x"},
      {16, "no token", "rpc error: code = Unauthenticated desc = no token"},
      {17, "odd", "rpc error: code = Code(17) desc = odd"},
      {31, "", "rpc error: code = Code(31) desc = "},
      {-1, "neg", "rpc error: code = Code(-1) desc = neg"},
      {8, "Received message larger than max (4194305 vs. 4194304)",
       "rpc error: code = ResourceExhausted desc = grpc: received message "
       "larger than max (4194305 vs. 4194304)"},
      // Only gRPC's own wording of that case is rewritten.
      {13, "Received message larger than max (1 vs. 0)",
       "rpc error: code = Internal desc = Received message larger than max (1 "
       "vs. 0)"},
  };
  for (const auto& [code, message, want] : kCases) {
    SCOPED_TRACE(code);
    // The table holds plain integers because several rows have no enumerator; the cast lets them
    // reach rpcErrorText() as a status code.
    EXPECT_EQ(rpcErrorText(
                  grpc::Status(static_cast<grpc::StatusCode>(code), message)),
              want);
  }
}

// A call names its method from the stub method it was made with; each name
// is a method of the schema taking and answering the stub's types.
template <auto kPrepare>
void expectSchemaMethod(std::string_view want) {
  using Traits = PrepareTraits<decltype(kPrepare)>;
  const std::string& name = stubMethodName<kPrepare>();
  EXPECT_EQ(name, want);
  // The name is split at the slash: for "TaskService/GetTask" it is at index 11, so the service is
  // the first 11 characters and the method starts at 12. A name without a slash, such as
  // "unknown", ends the helper here; a failed assertion leaves this function only, and the calling
  // test goes on with its next name.
  const size_t slash = name.find('/');
  ASSERT_NE(slash, std::string::npos);
  // The pool finds services by full name, so the package goes in front: "halvoro.v1.TaskService".
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "halvoro.v1." + name.substr(0, slash));
  ASSERT_NE(service, nullptr) << name;
  const google::protobuf::MethodDescriptor* method =
      service->FindMethodByName(name.substr(slash + 1));
  ASSERT_NE(method, nullptr) << name;
  // Comparing pointers is enough, since a descriptor pool holds one descriptor for each message
  // type.
  EXPECT_EQ(method->input_type(), Traits::Request::descriptor());
  EXPECT_EQ(method->output_type(), Traits::Response::descriptor());
}

TEST(StubMethodNameTest, NamesTheServiceAndMethodOfTheStub) {
  expectSchemaMethod<&v1::TaskService::Stub::PrepareAsyncGetTask>(
      "TaskService/GetTask");
  expectSchemaMethod<&v1::TaskService::Stub::PrepareAsyncListTasks>(
      "TaskService/ListTasks");
  expectSchemaMethod<&v1::VaultService::Stub::PrepareAsyncGetSealStatus>(
      "VaultService/GetSealStatus");
}

// Every method of the schema is known by the records it takes and answers:
// a method added with the types of another would be named "unknown".
TEST(StubMethodNameTest, EveryMethodOfTheSchemaIsKnownByItsTypes) {
  // The file names are listed by hand, so the services of a new schema file are covered only once
  // its name is added here.
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const char* name :
       {"admin", "agent", "audit", "cicd", "git", "knowledge", "messages",
        "projects", "tasks", "vault"}) {
    files.push_back(
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            std::string("halvoro/v1/") + name + ".proto"));
    // A null entry would be dereferenced in the loops below, so a name that is not found ends the
    // test at once.
    ASSERT_NE(files.back(), nullptr) << name;
  }
  int methods = 0;
  for (const google::protobuf::FileDescriptor* file : files) {
    for (int i = 0; i < file->service_count(); ++i) {
      const google::protobuf::ServiceDescriptor* service = file->service(i);
      for (int j = 0; j < service->method_count(); ++j) {
        const google::protobuf::MethodDescriptor* m = service->method(j);
        ++methods;
        // Each method is looked up by its own two types and must come back under its own name. If
        // two methods shared both types, the lookup would answer "unknown" for each of them and
        // both would fail here.
        EXPECT_EQ(
            internal::schemaMethodTaking(m->input_type(), m->output_type()),
            service->name() + "/" + m->name());
      }
    }
  }
  // A lower bound leaves room for new methods, yet still fails if the loops visited few methods or
  // none, in which case the checks above would have passed without testing much.
  EXPECT_GE(methods, 34);
  // Types no method takes and answers.
  EXPECT_EQ(internal::schemaMethodTaking(v1::Task::descriptor(),
                                         v1::Task::descriptor()),
            "unknown");
}

// An empty key in a row means the settings are accepted. The rows probe the edges of printable
// ASCII: '~' (0x7e) passes and 0x7f does not. A trailing tab is reported as non-printable, not as
// a blank end, so that check has precedence. The value with a NUL is built with an explicit length
// of 3, because the string would otherwise end at the NUL and look harmless.
TEST(MetadataStatusTest, RefusesWhatCannotTravelAsAHeader) {
  constexpr std::string_view kNonPrintable = "non-printable ASCII characters";
  constexpr std::string_view kBlankEnds = "leading or trailing white space";
  const std::tuple<Settings, std::string_view, std::string_view> kCases[] = {
      {makeSettings("t0k", "git, tasks", ""), "", ""},
      {makeSettings("", "all", "~ agent 1 ~"), "", ""},
      {makeSettings("a b", "all", ""), "", ""},  // inner blanks travel
      {makeSettings("a\nb", "all", ""), "authorization", kNonPrintable},
      {makeSettings("tok\t", "all", ""), "authorization", kNonPrintable},
      {makeSettings("tok ", "all", ""), "authorization", kBlankEnds},
      {makeSettings(" tok", "all", ""), "authorization", kBlankEnds},
      {makeSettings(" ", "all", ""), "authorization", kBlankEnds},
      {makeSettings("ok", "git,\ttasks", ""), "x-halvoro-mcp-scopes",
       kNonPrintable},
      {makeSettings("", "all", "agent-\xc3\xa9"), "x-halvoro-agent-id",
       kNonPrintable},
      {makeSettings("", "all", std::string("a\0b", 3)), "x-halvoro-agent-id",
       kNonPrintable},
      {makeSettings("", "all", "\x7f"), "x-halvoro-agent-id", kNonPrintable},
  };
  for (const auto& [settings, bad_key, problem] : kCases) {
    // The token is part of the trace because several rows share the same key and would be hard to
    // tell apart in a failure.
    SCOPED_TRACE("[" + settings.token + "] " + std::string(bad_key));
    grpc::Status s = metadataStatus(settings);
    if (bad_key.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(s.error_message(), "header key \"" + std::string(bad_key) +
                                       "\" contains value with " +
                                       std::string(problem));
    }
  }
}

// Clears both TLS variables before each test. The TLS form of openChannel() reads them, so a CA
// file set in the developer's shell could otherwise change the outcome.
class OpenChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Unset(config::kCAFileEnv);
    env_.Unset(config::kTLSVerifyEnv);
  }
  config::ScopedEnv env_;
};

TEST_F(OpenChannelTest, OpensWithoutWaitingForTheServer) {
  // Holding the port bound keeps other programs from listening on it, so connections are refused
  // for as long as this object lives. It has to outlive the loop.
  const testutil::LoopbackSocket refusing;  // bound, never listening
  const std::string addr = refusing.address();
  // Both forms must open without error: the TLS one also returns before any handshake, and the
  // refused connection shows up only in the call's status.
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", addr, insecure));
    ASSERT_TRUE(channel.ok()) << channel.status();
    // Without wait-for-ready the call fails at once instead of waiting for
    // the server to come up.
    KxClients kx = kxClients(*channel);
    v1::Task task;
    // These settings carry no address, and need none: the channel inside the stub decides where
    // the call goes, while the settings given to a call supply its metadata and timeout.
    grpc::Status s = callAndWait<&v1::TaskService::Stub::PrepareAsyncGetTask>(
        makeSettings("", "all", ""), kx.task.get(), v1::TaskRequest(), &task);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << rpcErrorText(s);
  }
}

TEST_F(OpenChannelTest, RefusesAddressesThatAreNoTarget) {
  // Plaintext settings are used, so no TLS error can come first and the refusal is due to the
  // address alone. For the empty address the message has two blanks in a row: "Failed to connect
  // to " is followed directly by ": not a valid target address".
  for (const std::string addr : {"", "dns:///", "ipv4:abc"}) {
    SCOPED_TRACE(addr);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", addr));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(std::string(channel.status().message()),
              "Failed to connect to " + addr + ": not a valid target address");
  }
  // Names that do not resolve fail later, call by call.
  EXPECT_TRUE(
      openChannel(makeSettings("", "all", "", "no-such-host.invalid:1")).ok());
}

// A plaintext fake backend and a channel to it.
class BackendCallTest : public testing::Test {
 protected:
  // A fatal failure in here makes the test framework skip the test body, so the tests can use
  // backend_ and kx_ without checking them.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", backend_->address()));
    ASSERT_TRUE(channel.ok()) << channel.status();
    // The local channel pointer may go out of scope, as the generated stubs hold a reference to
    // the channel.
    kx_ = kxClients(*channel);
  }

  // The settings are chosen call by call and may differ from those the channel was opened with;
  // this is how one channel serves tests with different tokens, scopes and agent ids.
  grpc::Status getTask(const Settings& settings, v1::Task* task) {
    return callAndWait<&v1::TaskService::Stub::PrepareAsyncGetTask>(
        settings, kx_.task.get(), v1::TaskRequest(), task);
  }

  // Members are destroyed in reverse order, so the clients below go away before the backend they
  // talk to.
  std::unique_ptr<devbackend::Backend> backend_;
  KxClients kx_;
};

// Calls started on different threads go over connections of their own,
// and so do the calls their completions start.
TEST(CallLanesTest, KeepEachThreadsCallsApart) {
  std::unique_ptr<devbackend::Backend> backend;
  ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend));
  const Settings settings = makeSettings("", "all", "", backend->address());
  constexpr int kLanes = 3;
  std::vector<KxClients> kx;
  for (int i = 0; i < kLanes; ++i) {
    // A connection of its own for each channel is essential: channels to the same address may
    // share one, and the backend would then see fewer peers than lanes.
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(settings, /*own_connection=*/true);
    ASSERT_TRUE(channel.ok()) << channel.status();
    kx.push_back(kxClients(*channel));
  }
  // The loop has as many lanes as there are client sets, so the modulo in clientsHere() gives each
  // lane a set of its own.
  CallLoop loop(kLanes);
  constexpr auto kGetTask = &v1::TaskService::Stub::PrepareAsyncGetTask;
  std::vector<std::thread> callers;
  for (int i = 0; i < kLanes; ++i) {
    callers.emplace_back([&] {
      std::promise<void> done;
      // clientsHere() is evaluated on the caller's thread and picks the stub of that thread's
      // lane. The null argument means that no tool call is attached, so nothing can cancel this
      // call through one.
      startCall<kGetTask>(
          settings, &loop, clientsHere(kx).task.get(), v1::TaskRequest(),
          nullptr, [&](const grpc::Status& status, const v1::Task&) {
            EXPECT_TRUE(status.ok()) << rpcErrorText(status);
            // This second call starts on the loop's completing thread, so clientsHere() now goes
            // by the lane of that thread.
            startCall<kGetTask>(
                settings, &loop, clientsHere(kx).task.get(), v1::TaskRequest(),
                nullptr, [&](const grpc::Status& status, const v1::Task&) {
                  EXPECT_TRUE(status.ok()) << rpcErrorText(status);
                  // Only the inner completion fulfils the promise. The lambdas refer to variables
                  // on the caller's stack, so the caller must not leave before both calls have
                  // ended.
                  done.set_value();
                });
          });
      done.get_future().wait();
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::set<std::string> peers;
  for (const devbackend::Call& call : backend->Calls()) peers.insert(call.peer);
  // Each connection shows as one peer address. Three threads make two calls each, so six recorded
  // calls must come down to three peers; a smaller number means that lanes shared a connection.
  EXPECT_EQ(peers.size(), size_t{kLanes});
}

// One call at a time is always taken by the same thread, however many the
// loop has; many at once bring more of them in, and every call ends.
TEST(CallLanesTest, ThreadsJoinUnderLoadOnly) {
  std::unique_ptr<devbackend::Backend> backend;
  ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend));
  const Settings settings = makeSettings("", "all", "", backend->address());
  // One shared connection is enough here, since the test counts the threads that complete calls
  // and not the peers.
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
      openChannel(settings, /*own_connection=*/false);
  ASSERT_TRUE(channel.ok()) << channel.status();
  const KxClients kx = kxClients(*channel);
  CallLoop loop(4);
  constexpr auto kGetTask = &v1::TaskService::Stub::PrepareAsyncGetTask;
  std::mutex mu;
  std::set<std::thread::id> takers;  // Guarded by mu.
  // The promise is passed as a pointer and the completion copies that pointer: the parameter
  // itself is gone once this lambda returns, usually before the call ends. The promise must stay
  // alive until the completion has set it.
  auto call = [&](std::promise<void>* done) {
    startCall<kGetTask>(settings, &loop, kx.task.get(), v1::TaskRequest(),
                        nullptr,
                        [&, done](const grpc::Status& status, const v1::Task&) {
                          EXPECT_TRUE(status.ok()) << rpcErrorText(status);
                          std::lock_guard<std::mutex> lock(mu);
                          // The thread is recorded before the promise is set. A caller that has
                          // waited for the promise therefore sees the entry, which is why
                          // takers.size() can be read below without the mutex once every started
                          // call has been waited for.
                          takers.insert(std::this_thread::get_id());
                          done->set_value();
                        });
  };
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    call(&done);
    // Waiting before the next round keeps exactly one call under way, which is the idle case where
    // no second thread should join.
    done.get_future().wait();
  }
  EXPECT_EQ(takers.size(), 1u);

  constexpr int kAtOnce = 64;
  // A single burst may happen to be handled by one thread, so up to 20 rounds of 64 calls are
  // tried, 1280 at most, stopping as soon as a second thread has shown up. The set still holds the
  // thread of the 50 single calls, so one new id is enough.
  for (int round = 0; round < 20 && takers.size() == 1; ++round) {
    // The vector gets its full size at once and never grows, so the pointers given to the calls
    // stay valid. All futures of a round are waited for before it is destroyed.
    std::vector<std::promise<void>> done(kAtOnce);
    for (std::promise<void>& each : done) call(&each);
    for (std::promise<void>& each : done) each.get_future().wait();
  }
  EXPECT_GT(takers.size(), 1u);
}

TEST_F(BackendCallTest, SendsTheCallMetadata) {
  using Header = std::optional<std::string>;
  // An absent header and an empty one are different results: without a token there must be no
  // authorization header, whereas an empty agent id is still sent. The last row shows that a
  // leading blank is refused in the token only; in the scopes it travels unchanged.
  const std::tuple<Settings, Header, std::string, std::string> kCases[] = {
      {makeSettings("", "all", ""), std::nullopt, "all", ""},
      {makeSettings("s3cret", "git, tasks", "agent-7"), "Bearer s3cret",
       "git, tasks", "agent-7"},
      {makeSettings("t", " all", ""), "Bearer t", " all", ""},
  };
  for (const auto& [settings, auth, scopes, agent] : kCases) {
    SCOPED_TRACE(settings.scopes);
    // Forgets the calls of earlier rows, so that exactly one is expected below.
    backend_->Reset();
    v1::Task task;
    grpc::Status s = getTask(settings, &task);
    ASSERT_TRUE(s.ok()) << rpcErrorText(s);
    std::vector<devbackend::Call> calls =
        backend_->CallsTo("TaskService/GetTask");
    ASSERT_EQ(calls.size(), 1u);
    const devbackend::Call& call = calls[0];
    EXPECT_EQ(call.Header("authorization"), auth);
    EXPECT_EQ(call.Header("x-halvoro-source"), "mcp");
    EXPECT_EQ(call.Header("x-halvoro-mcp-scopes"), scopes);
    EXPECT_EQ(call.Header("x-halvoro-agent-id"),
              agent);  // sent even when empty
    // Source, scopes and agent id make three entries, and the token adds a fourth. Counting them
    // also catches a header that is sent without being expected.
    EXPECT_EQ(call.metadata.size(), auth.has_value() ? 4u : 3u);
  }
}

TEST_F(BackendCallTest, GivesTheAnswerOrTheError) {
  v1::Note note;
  note.set_id("n-1");
  note.set_title("Design <draft>");
  // Queued replies are used up in order, one per call: the first call gets the note, the second
  // the error.
  backend_->QueueReplies(
      "NotesService/GetNote",
      {devbackend::Answer(note),
       devbackend::Error(grpc::StatusCode::NOT_FOUND, "note not found")});
  const Settings settings = makeSettings("tok", "all", "");
  v1::NoteID req;
  req.set_id("n-1");

  v1::Note got;
  grpc::Status ok = callAndWait<&v1::NotesService::Stub::PrepareAsyncGetNote>(
      settings, kx_.notes.get(), req, &got);
  ASSERT_TRUE(ok.ok()) << rpcErrorText(ok);
  EXPECT_EQ(got.title(), "Design <draft>");
  grpc::Status failed =
      callAndWait<&v1::NotesService::Stub::PrepareAsyncGetNote>(
          settings, kx_.notes.get(), req, &got);
  // Besides the status code, the server's own message has to arrive word for word, as it is part
  // of the text given to the agent.
  EXPECT_EQ(rpcErrorText(failed),
            "rpc error: code = NotFound desc = note not found");

  std::vector<devbackend::Call> calls =
      backend_->CallsTo("NotesService/GetNote");
  // The failed call counts too: its error came from the backend, not from a check on this side.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_NE(calls[0].RequestAs<v1::NoteID>(), nullptr);
  EXPECT_EQ(calls[0].RequestAs<v1::NoteID>()->id(), "n-1");
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer tok");
}

TEST_F(BackendCallTest, UnsendableMetadataFailsTheCallNotTheProgram) {
  v1::Task task;
  grpc::Status s = callAndWait<&v1::TaskService::Stub::PrepareAsyncGetTask>(
      makeSettings("", "all", "agent-\xc3\xa9"), kx_.task.get(),
      v1::TaskRequest(), &task);
  EXPECT_EQ(
      rpcErrorText(s),
      "rpc error: code = Internal desc = header key \"x-halvoro-agent-id\" "
      "contains value with non-printable ASCII characters");
  // startCall() checks the metadata before it creates a call and reports the bad status straight
  // to the completion, so nothing may reach the backend.
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_F(BackendCallTest, AnswersAbove4MiBFailWithTheSizeMessage) {
  v1::Task big;
  // The text alone fills the limit of 4194304 bytes. The encoded field adds one byte of tag and
  // four of length, so the message has 4194309 bytes and is 5 over.
  big.set_description(std::string(4 * 1024 * 1024, 'x'));
  backend_->SetReply("TaskService/GetTask", devbackend::Answer(big));
  v1::Task task;
  grpc::Status s = getTask(makeSettings("", "all", ""), &task);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(rpcErrorText(s),
            "rpc error: code = ResourceExhausted desc = grpc: received message "
            "larger "
            "than max (" +
                std::to_string(big.ByteSizeLong()) + " vs. 4194304)");

  // Exactly at the limit still passes.
  big.mutable_description()->resize(4 * 1024 * 1024 - 5);
  // Shortened by those 5 bytes, the text has 4194299 characters. Its length still takes four bytes
  // to encode, so the message comes to exactly 4194304. The assertion guards this sum, which would
  // change if the field's number or the message's other contents did.
  ASSERT_EQ(big.ByteSizeLong(), 4194304u);
  backend_->SetReply("TaskService/GetTask", devbackend::Answer(big));
  s = getTask(makeSettings("", "all", ""), &task);
  EXPECT_TRUE(s.ok()) << rpcErrorText(s);
}

// Servers on other stacks echo long arguments in their error texts; gRPC
// C++'s default 8 KiB limit on received metadata failed such a call and
// others in flight on the same connection.
TEST_F(BackendCallTest, LongErrorTextsArriveCutAndSpareOtherCalls) {
  const std::string echoed(100 * 1024, 'e');
  devbackend::Reply slow_error =
      devbackend::Error(grpc::StatusCode::INVALID_ARGUMENT, echoed);
  // A held reply waits for ReleaseHeld(), which lets the test have all eight calls open before the
  // first long error goes out.
  slow_error.hold = true;
  backend_->QueueReplies("TaskService/GetTask",
                         std::vector<devbackend::Reply>(4, slow_error));
  devbackend::Reply held_ok;
  held_ok.hold = true;
  // Four held replies match the four vault threads. The extra call at the end of the test finds
  // the queue empty and so is not held.
  backend_->QueueReplies("VaultService/GetSealStatus",
                         std::vector<devbackend::Reply>(4, held_ok));

  auto vaultStatus = [this] {
    v1::VaultSealStatus answer;
    return callAndWait<&v1::VaultService::Stub::PrepareAsyncGetSealStatus>(
        makeSettings("", "all", ""), kx_.vault.get(), v1::Empty(), &answer);
  };
  std::vector<std::thread> threads;
  // Both vectors are sized before the threads start, and each thread writes only its own element,
  // so no lock is needed. The results are read after the joins.
  std::vector<grpc::Status> task(4), vault(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      v1::Task t;
      task[i] = getTask(makeSettings("", "all", ""), &t);
    });
    threads.emplace_back([&, i] { vault[i] = vaultStatus(); });
  }
  // Releasing the replies any earlier could let some calls finish alone, and the test would no
  // longer show that a long error spares its neighbours on the connection.
  ASSERT_TRUE(backend_->WaitForCalls(8));  // all in flight at once
  backend_->ReleaseHeld();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    // Of the 102400 bytes sent, the first 65536 (kMaxErrorText) are kept, and the note gives the
    // remaining 36864.
    EXPECT_EQ(rpcErrorText(task[i]),
              "rpc error: code = InvalidArgument desc = " +
                  echoed.substr(0, 64 * 1024) + " [... 36864 more bytes cut]");
    EXPECT_TRUE(vault[i].ok()) << rpcErrorText(vault[i]);
  }
  // And the connection keeps serving.
  EXPECT_TRUE(vaultStatus().ok());
}

// TLS servers with fresh certificates, and the environment of the TLS
// settings cleared for each test.
class TLSChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Unset(config::kCAFileEnv);
    env_.Unset(config::kTLSVerifyEnv);
    absl::StatusOr<std::unique_ptr<devbackend::TestCerts>> certs =
        devbackend::TestCerts::Make();
    ASSERT_TRUE(certs.ok()) << certs.status();
    certs_ = *std::move(certs);
  }

  // A backend presenting the certificate for localhost and 127.0.0.1, or
  // the one for wrong.example.
  std::unique_ptr<devbackend::Backend> startServer(bool misnamed = false) {
    devbackend::Options options;
    options.cert_pem =
        misnamed ? certs_->misnamed_cert_pem : certs_->server_cert_pem;
    options.key_pem =
        misnamed ? certs_->misnamed_key_pem : certs_->server_key_pem;
    std::unique_ptr<devbackend::Backend> backend;
    // The assertion macros that return early cannot be used in a function with a result, so the
    // tests check the returned pointer for null instead.
    devbackend::StartBackend(&backend, options);
    return backend;
  }

  // One call over a fresh channel opened with the current environment.
  grpc::Status call(const std::string& addr, bool insecure = false) {
    // The TLS settings are read when a channel is opened, so a reused channel would ignore changes
    // a test has made to the environment since.
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", addr, insecure));
    // Internal differs from both results the tests look for, OK and Unavailable, so a channel that
    // fails to open is not taken for a refused handshake.
    if (!channel.ok())
      return grpc::Status(grpc::StatusCode::INTERNAL, "open failed");
    KxClients kx = kxClients(*channel);
    v1::Task task;
    return callAndWait<&v1::TaskService::Stub::PrepareAsyncGetTask>(
        makeSettings("", "all", ""), kx.task.get(), v1::TaskRequest(), &task);
  }

  config::ScopedEnv env_;
  std::unique_ptr<devbackend::TestCerts> certs_;
};

TEST_F(TLSChannelTest, VerifiesAgainstTheCAFileOrTheSystemRoots) {
  std::unique_ptr<devbackend::Backend> server = startServer();
  ASSERT_NE(server, nullptr);
  const std::string by_ip = server->address();
  // The certificate covers both the IP address and localhost, so either form of the address should
  // pass the name check.
  const std::string by_name = "localhost:" + std::to_string(server->port());
  // In the two optional fields, no value means that the variable is unset, which is not the same
  // as set to an empty string.
  struct Case {
    std::string name;
    std::optional<std::string> ca_file;
    std::optional<std::string> verify;
    std::string addr;
    grpc::StatusCode want;
  };
  // The system roots do not contain the test CA, so a row without a CA file succeeds only when
  // verification is off. "false" and "0" turn it off; an unknown value such as "off" leaves it on.
  // A failed handshake reaches the caller as Unavailable.
  const Case kCases[] = {
      {"CA file", certs_->ca_file, std::nullopt, by_ip, grpc::StatusCode::OK},
      {"CA file, host name", certs_->ca_file, std::nullopt, by_name,
       grpc::StatusCode::OK},
      {"system roots", std::nullopt, std::nullopt, by_ip,
       grpc::StatusCode::UNAVAILABLE},
      {"verify on", std::nullopt, "true", by_ip, grpc::StatusCode::UNAVAILABLE},
      {"unknown verify value", std::nullopt, "off", by_ip,
       grpc::StatusCode::UNAVAILABLE},
      {"verify off", std::nullopt, "false", by_ip, grpc::StatusCode::OK},
      {"verify off as 0", std::nullopt, "0", by_name, grpc::StatusCode::OK},
      {"other CA", certs_->other_ca_file, std::nullopt, by_ip,
       grpc::StatusCode::UNAVAILABLE},
      // A CA file keeps verification on, whatever HALVORO_TLS_VERIFY says.
      {"other CA, verify off", certs_->other_ca_file, "false", by_ip,
       grpc::StatusCode::UNAVAILABLE},
      {"CA file, verify off", certs_->ca_file, "false", by_ip,
       grpc::StatusCode::OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset for every row, so that no row inherits a value from the one
    // before.
    env_.SetOrUnset(config::kCAFileEnv, c.ca_file);
    env_.SetOrUnset(config::kTLSVerifyEnv, c.verify);
    grpc::Status s = call(c.addr);
    EXPECT_EQ(s.error_code(), c.want) << rpcErrorText(s);
  }
}

TEST_F(TLSChannelTest, VerifyingFormChecksTheServerName) {
  std::unique_ptr<devbackend::Backend> server = startServer(/*misnamed=*/true);
  ASSERT_NE(server, nullptr);
  // Naming the CA file selects the verifying form. The server is reached by its IP address while
  // its certificate is for wrong.example, so the names cannot match.
  env_.Set(config::kCAFileEnv, certs_->ca_file);
  grpc::Status s = call(server->address());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << rpcErrorText(s);
  // The handshake fails before any request is sent, so the backend must not have recorded a call.
  EXPECT_TRUE(server->Calls().empty());
}

TEST_F(TLSChannelTest, NonVerifyingFormAcceptsAnyCertificateButStaysEncrypted) {
  // The certificate chains to no known root and names another host; both
  // checks are off, and the call gets through.
  std::unique_ptr<devbackend::Backend> server = startServer(/*misnamed=*/true);
  ASSERT_NE(server, nullptr);
  // This works only because SetUp() has cleared the CA file variable: with a CA file set,
  // verification stays on whatever this one says.
  env_.Set(config::kTLSVerifyEnv, "false");
  grpc::Status s = call(server->address());
  EXPECT_TRUE(s.ok()) << rpcErrorText(s);
  EXPECT_EQ(server->Calls().size(), 1u);

  // It is still TLS: a plaintext server does not understand it.
  std::unique_ptr<devbackend::Backend> plain;
  ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&plain));
  // The environment still turns verification off, so the failure cannot come from a certificate
  // check; the two sides simply do not speak the same protocol.
  s = call(plain->address());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << rpcErrorText(s);
  EXPECT_TRUE(plain->Calls().empty());
}

TEST_F(TLSChannelTest, CAFileErrorsStopTheOpen) {
  const std::string missing = certs_->dir + "/missing.pem";
  // One path does not exist; the other is a readable PEM file that holds a key but no certificate.
  // The two errors must stay distinguishable, and both name the path so that the user can find the
  // wrong setting.
  const std::pair<std::string, std::string> kCases[] = {
      {missing, "tls config: read HALVORO_CA_FILE \"" + missing + "\": open " +
                    missing + ": no such file or directory"},
      {certs_->server_key_file, "tls config: HALVORO_CA_FILE \"" +
                                    certs_->server_key_file +
                                    "\": no PEM certificates found"},
  };
  for (const auto& [ca_file, message] : kCases) {
    SCOPED_TRACE(ca_file);
    env_.Set(config::kCAFileEnv, ca_file);
    // Nothing has to listen on this address, because the TLS settings are checked before gRPC
    // would try to connect.
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(makeSettings("", "all", "", "127.0.0.1:1", false));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(std::string(channel.status().message()), message);
    // Plaintext does not read the file at all.
    EXPECT_TRUE(
        openChannel(makeSettings("", "all", "", "127.0.0.1:1", true)).ok());
  }
}

TEST(QuietGrpcLogsTest, KeepsLibraryLinesOffStderrUnlessAsked) {
  // gRPC logs an error line for a target it cannot use.
  const Settings bad_target = makeSettings("", "all", "", "dns:///");
  config::ScopedEnv env;
  // The half with logging on has to run first: quietGrpcLogs() does nothing while the variable is
  // set, so it could not bring the lines back after an earlier call had silenced them.
  env.Set("GRPC_VERBOSITY", "ERROR");
  quietGrpcLogs();  // a user's choice stands: nothing changes
  testing::internal::CaptureStderr();
  EXPECT_FALSE(openChannel(bad_target).ok());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dns:///"),
            std::string::npos);

  env.Unset("GRPC_VERBOSITY");
  quietGrpcLogs();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(openChannel(bad_target).ok());
  // A line logged directly through gRPC's own function shows that the silence covers the library's
  // log as a whole, not just the message about the bad target.
  gpr_log(GPR_ERROR, "library line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace halvoro::mcp
