#ifndef HALVORO_CMD_MCP_BACKEND_BACKEND_H_
#define HALVORO_CMD_MCP_BACKEND_BACKEND_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "absl/status/statusor.h"
#include "cmd/mcp/backend/settings.h"
#include "cmd/mcp/calls/call_loop.h"
#include "cmd/mcp/protocol/tool.h"
#include "cmd/mcp/trace/mcp_spans.h"
#include "google/protobuf/descriptor.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/support/async_unary_call.h"
#include "grpcpp/support/status.h"
#include "halvoro/v1/admin.grpc.pb.h"
#include "halvoro/v1/agent.grpc.pb.h"
#include "halvoro/v1/audit.grpc.pb.h"
#include "halvoro/v1/cicd.grpc.pb.h"
#include "halvoro/v1/git.grpc.pb.h"
#include "halvoro/v1/knowledge.grpc.pb.h"
#include "halvoro/v1/messages.grpc.pb.h"
#include "halvoro/v1/projects.grpc.pb.h"
#include "halvoro/v1/tasks.grpc.pb.h"
#include "halvoro/v1/vault.grpc.pb.h"

namespace halvoro::mcp {

// Keeps the gRPC library's own log lines (handshake failures, bad targets)
// off standard error, which carries only the program's lines. Does nothing
// when GRPC_VERBOSITY is set and not empty, so a user who asks for the
// library's logs gets them. Call once, early in start-up.
void quietGrpcLogs();

// Opens a backend channel to settings.addr: plaintext when
// settings.insecure (nothing about TLS is read then), otherwise TLS with
// config::ClientTLSConfig(). Returns at once; gRPC connects in the
// background, reconnects by itself, and a server that cannot be reached
// shows only as the Unavailable status of the calls. No deadline or
// keep-alive options are set, and received messages keep gRPC's 4 MiB
// limit; received metadata (error texts among them) may take up to 16 MiB.
// The error's message is the whole line start-up prints (without the line
// feed): "tls config: <error>" when the TLS settings cannot be built, and
// "Failed to connect to <addr>: <reason>" when gRPC cannot use the address
// as a target at all (an empty address, "dns:///", "ipv4:abc"); an address
// that merely does not resolve or answer opens fine. A channel
// `own_connection` keeps a connection of its own, not shared with the
// process's other channels to the same address.
absl::StatusOr<std::shared_ptr<grpc::Channel>> openChannel(
    const Settings& settings, bool own_connection = false);

// One client per backend service, all on one channel. Built at start-up and
// then only read; the stubs may be used from several threads at once.
struct KxClients {
  std::unique_ptr<v1::GitService::Stub> git;
  std::unique_ptr<v1::CICDService::Stub> cicd;
  std::unique_ptr<v1::TaskService::Stub> task;
  std::unique_ptr<v1::ProjectService::Stub> project;
  std::unique_ptr<v1::MessageService::Stub> message;
  std::unique_ptr<v1::AdminService::Stub> admin;
  std::unique_ptr<v1::AgentMemoryService::Stub> memory;
  std::unique_ptr<v1::NotesService::Stub> notes;
  std::unique_ptr<v1::ProblemService::Stub> problem;
  std::unique_ptr<v1::VaultService::Stub> vault;
  std::unique_ptr<v1::AuditService::Stub> audit;
};

KxClients kxClients(const std::shared_ptr<grpc::Channel>& channel);

// Of the clients of each backend connection, those of the calling thread's
// lane (CallLoop::thisLane()).
inline const KxClients& clientsHere(std::span<const KxClients> clients) {
  return clients[static_cast<size_t>(CallLoop::thisLane()) % clients.size()];
}

// Adds the metadata of one backend call to `ctx`: "authorization: Bearer
// <token>" only when the token is set (the caller's own when it brought
// one, `caller_token`, else the program's), then x-halvoro-source "mcp",
// x-halvoro-mcp-scopes (the setting as configured) and x-halvoro-agent-id
// (possibly empty). No deadline, no wait-for-ready. startCall() adds it,
// after checking that gRPC can send every value.
void addCallMetadata(const Settings& settings, grpc::ClientContext* ctx,
                     const std::string* caller_token = nullptr);

// OK when every metadata value of addCallMetadata() can travel as an HTTP/2
// header (printable ASCII only); otherwise Internal naming the key. gRPC
// aborts the whole process on such a value, so it must never reach a call.
// A token with a blank at either end is refused the same way ("header key
// "authorization" contains value with leading or trailing white space"):
// peers drop such a header, and the call would go out without it.
grpc::Status metadataStatus(const Settings& settings,
                            const std::string* caller_token = nullptr);

// Told of every backend call when it ends: its method ("TaskService/
// ListTasks") and how long it took, in seconds. Runs on the thread that
// completes calls; must be quick.
using CallObserver =
    std::function<void(std::string_view method, double seconds)>;
// Installs `observer` for every call started afterwards; set once during
// start-up, before any call (it is then only read).
void setCallObserver(CallObserver observer);
const CallObserver& callObserver();

// The message of a call that ran out of time.
inline constexpr char kDeadlineText[] = "context deadline exceeded";

// The most of a backend's error message that reaches the agent.
inline constexpr size_t kMaxErrorText = 64 << 10;

// "rpc error: code = <name> desc = <message>", with the code's name
// ("Canceled", "NotFound", ..., or "Code(<n>)" outside 0 to 16). gRPC's
// own text for an answer above the receive limit is given as
// "grpc: received message larger than max (<size> vs. <limit>)". A message
// over kMaxErrorText is cut there (never inside a UTF-8 character) and
// ends with " [... <n> more bytes cut]".
std::string rpcErrorText(const grpc::Status& status);

// The asynchronous form of a unary stub method, as protoc generates it
// (Stub::PrepareAsyncGetTask, ...).
template <typename Stub, typename Req, typename Resp>
using PrepareMethod = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (
    Stub::*)(grpc::ClientContext*, const Req&, grpc::CompletionQueue*);

// The stub, request and answer types of an asynchronous stub method.
template <typename Method>
struct PrepareTraits;
template <typename S, typename Req, typename Resp>
struct PrepareTraits<PrepareMethod<S, Req, Resp>> {
  using Stub = S;
  using Request = Req;
  using Response = Resp;
};

namespace internal {
// "Service/Method" of the one method of the schema that takes `request` and
// answers `response`, as the generated descriptors tell it (the services
// of the two records' files are searched); "unknown" when not exactly one
// does. No two methods of the schema share both types.
std::string schemaMethodTaking(const google::protobuf::Descriptor* request,
                               const google::protobuf::Descriptor* response);
}  // namespace internal

// "Service/Method" of the asynchronous stub method `kPrepare`
// (&v1::TaskService::Stub::PrepareAsyncGetTask: "TaskService/GetTask"),
// known where the call is made.
template <auto kPrepare>
const std::string& stubMethodName() {
  using Traits = PrepareTraits<decltype(kPrepare)>;
  static const std::string name = internal::schemaMethodTaking(
      Traits::Request::descriptor(), Traits::Response::descriptor());
  return name;
}

// A failed backend call as a tool's result: rpcErrorText(), and a token the
// backend refused (Unauthenticated) said so.
ToolResult failedCallResult(const grpc::Status& status);

namespace internal {

// One unary call under way: its context, answer and status live here until
// the completion has run `done`, then the call deletes itself.
template <typename Req, typename Resp, typename Done>
class UnaryRpc final : public CallTag {
 public:
  UnaryRpc(CallLoop* loop, ToolCallPtr call, Done done,
           const std::string& method)
      : loop_(loop->began()),
        call_(std::move(call)),
        done_(std::move(done)),
        method_(method),
        observed_(static_cast<bool>(callObserver())),
        began_(observed_ ? std::chrono::steady_clock::now()
                         : std::chrono::steady_clock::time_point()) {}

  void complete(bool) override {
    // From here on nothing may cancel this call: it is about to go.
    if (call_ != nullptr) call_->onCancel(nullptr);
    // gRPC's timer and this clock may differ by a little: a deadline that
    // is due within the second counts as ours.
    if (has_deadline_ && status.error_code() == grpc::DEADLINE_EXCEEDED &&
        std::chrono::system_clock::now() + std::chrono::seconds(1) >=
            ctx.deadline()) {
      status = grpc::Status(grpc::DEADLINE_EXCEEDED, kDeadlineText);
    }
    if (span_ != nullptr) [[unlikely]]
      trace::EndBackendSpan(*trace::Active(), std::move(span_),
                            status.error_code());
    if (observed_) {
      callObserver()(method_, std::chrono::duration<double>(
                                  std::chrono::steady_clock::now() - began_)
                                  .count());
    }
    lastResort([this] { done_(status, resp); },
               [this](const char* what) {
                 if (call_ != nullptr) call_->fail(what);
               });
    CallLoop::Shared* loop = loop_;
    delete this;
    CallLoop::ended(loop);
  }

  // Cancels the call once `timeout` has passed; zero: never.
  void setTimeout(std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return;
    has_deadline_ = true;
    ctx.set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  }

  // The queue of the lane the call was given.
  grpc::CompletionQueue* queue() { return &loop_->queue; }

  // Traces: a client span for this call, a child of `parent`, whose
  // context travels in the call's traceparent (and tracestate) metadata.
  void traceCall(trace::Tracer& tracer, const trace::Span& parent,
                 std::string_view address) {
    static const std::string kTraceparent = "traceparent",
                             kTracestate = "tracestate";
    span_ = trace::StartBackendSpan(tracer, parent.context(), method_, address);
    ctx.AddMetadata(kTraceparent, trace::Traceparent(span_->context()));
    if (!span_->context().trace_state.empty())
      ctx.AddMetadata(kTracestate, span_->context().trace_state);
  }

  grpc::ClientContext ctx;
  Resp resp;
  grpc::Status status;

 private:
  bool has_deadline_ = false;
  std::unique_ptr<trace::Span> span_;  // null unless traced
  ~UnaryRpc() = default;

  CallLoop::Shared* const loop_;
  ToolCallPtr call_;
  Done done_;
  const std::string& method_;  // "Service/Method"
  const bool observed_;
  const std::chrono::steady_clock::time_point began_;
};

}  // namespace internal

// Starts one unary call of the stub method `kPrepare` (such as
// &Stub::PrepareAsyncGetTask) on `loop` and returns at once. `done(status,
// answer)` runs exactly once: on the loop's thread when the call ends, or
// at once on this thread with metadataStatus() when a setting cannot be
// sent. While the call is under way, cancelling `call` (may be null)
// cancels it, and it ends with status Cancelled. A call still under way
// after settings.call_timeout (unless zero) is cancelled and ends with
// DeadlineExceeded and the text kDeadlineText. An exception escaping
// `done` fails `call`.
template <auto kPrepare, typename Done>
void startCall(const Settings& settings, CallLoop* loop,
               typename PrepareTraits<decltype(kPrepare)>::Stub* stub,
               const typename PrepareTraits<decltype(kPrepare)>::Request& req,
               ToolCallPtr call, Done&& done) {
  using Resp = typename PrepareTraits<decltype(kPrepare)>::Response;
  using Req = typename PrepareTraits<decltype(kPrepare)>::Request;
  using Rpc = internal::UnaryRpc<Req, Resp, std::decay_t<Done>>;
  const std::string* caller_token =
      call != nullptr ? call->callerToken() : nullptr;
  if (grpc::Status bad = metadataStatus(settings, caller_token); !bad.ok()) {
    const Resp none;
    lastResort([&] { done(bad, none); },
               [&call](const char* what) {
                 if (call != nullptr) call->fail(what);
               });
    return;
  }
  ToolCall* scope = call.get();
  auto* rpc = new Rpc(loop, std::move(call), std::forward<Done>(done),
                      stubMethodName<kPrepare>());
  addCallMetadata(settings, &rpc->ctx, caller_token);
  if (trace::Tracer* tracer = trace::Active()) [[unlikely]] {
    if (const trace::Span* parent = scope ? scope->traceSpan() : nullptr)
      rpc->traceCall(*tracer, *parent, settings.addr);
  }
  rpc->setTimeout(settings.call_timeout);
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader =
      (stub->*kPrepare)(&rpc->ctx, req, rpc->queue());
  if (scope != nullptr) scope->onCancel([rpc] { rpc->ctx.TryCancel(); });
  reader->StartCall();
  // The completion may run, and delete rpc, as soon as Finish() is called.
  CallLoop::handOff(rpc);
  reader->Finish(&rpc->resp, &rpc->status, rpc);
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_BACKEND_BACKEND_H_
