#include "devbackend/devbackend.h"

#include <grpcpp/generic/async_generic_service.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "proto/schema.h"

namespace halvoro::devbackend {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

namespace {

bool isTransportKey(std::string_view key) {
  return key.empty() || key.front() == ':' || key.substr(0, 5) == "grpc-" ||
         key == "user-agent" || key == "te" || key == "content-type";
}

Metadata metadataOf(const grpc::CallbackServerContext& ctx) {
  Metadata metadata;
  for (const auto& [key, value] : ctx.client_metadata()) {
    std::string_view k(key.data(), key.size());
    if (isTransportKey(k)) continue;
    metadata.emplace_back(std::string(k),
                          std::string(value.data(), value.size()));
  }
  return metadata;
}

// The request decoded as `type`, or null when the bytes are no such record.
std::shared_ptr<const Message> decode(const Descriptor* type,
                                      const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return nullptr;
  std::string bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  const Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) return nullptr;
  std::unique_ptr<Message> request(prototype->New());
  if (!request->ParseFromString(bytes)) return nullptr;
  return request;
}

grpc::ByteBuffer encode(const Message& answer) {
  grpc::Slice slice(answer.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

std::optional<std::string> Call::Header(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Call::RequestText() const {
  return request == nullptr ? "" : request->ShortDebugString();
}

Reply Answer(const Message& answer, std::chrono::milliseconds delay) {
  std::shared_ptr<Message> copy(answer.New());
  copy->CopyFrom(answer);
  return Reply{
      .answer = std::move(copy), .status = grpc::Status::OK, .delay = delay};
}

Reply Error(grpc::StatusCode code, const std::string& message) {
  return Reply{.answer = nullptr, .status = grpc::Status(code, message)};
}

// Runs functions after a delay on one thread of its own. Stop() runs every
// pending function at once; after it, Schedule runs functions in place.
class Backend::Timer {
 public:
  Timer() : thread_([this] { run(); }) {}
  ~Timer() { Stop(); }

  void Schedule(std::chrono::nanoseconds delay, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) {
        due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    fn();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (due_.empty()) {
        if (stopping_) return;
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (!stopping_ && first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>>
      due_;
  bool stopping_ = false;  // Guarded by mu_.
  std::thread thread_;
};

// One call: reads the single request message, records it, then writes the
// programmed answer (or status) now or from the timer.
class Backend::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(Backend* backend, grpc::GenericCallbackServerContext* ctx)
      : backend_(backend), ctx_(ctx) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "devbackend: no request message"));
      return;
    }
    const std::string& path = ctx_->method();
    const MethodDescriptor* method = schema::FindMethod(path);
    std::shared_ptr<const Message> request;
    if (method != nullptr) request = decode(method->input_type(), request_);
    Reply reply = prepare(path, method, request);
    std::chrono::nanoseconds delay = reply.delay + backend_->delay_;
    std::function<void()> answer = [this, delay] {
      if (delay.count() > 0) {
        backend_->timer_->Schedule(delay, [this] { respond(); });
      } else {
        respond();
      }
    };
    Call call;
    if (backend_->record_calls_ || backend_->on_call_) {
      call = Call{.method = path,
                  .request = request,
                  .metadata = metadataOf(*ctx_),
                  .peer = ctx_->peer()};
      if (backend_->on_call_) backend_->on_call_(call);
    }
    if (reply.hold) {
      answer = backend_->record(std::move(call),
                                std::move(answer));  // null when kept
    } else {
      backend_->record(std::move(call), nullptr);
    }
    if (answer) answer();
  }

  void OnDone() override { delete this; }
  void OnCancel() override { backend_->cancelled(); }

 private:
  // Picks the reply and fills status_ and response_ from it.
  Reply prepare(const std::string& path, const MethodDescriptor* method,
                const std::shared_ptr<const Message>& request) {
    Reply reply;
    if (method == nullptr) {
      reply = Error(grpc::StatusCode::UNIMPLEMENTED,
                    "devbackend: unknown method " + path);
    } else if (request == nullptr) {
      reply = Error(
          grpc::StatusCode::INTERNAL,
          "devbackend: request is not a " + method->input_type()->full_name());
    } else {
      reply = backend_->pickReply(path, *request);
    }
    status_ = reply.status;
    if (!status_.ok()) return reply;
    const Descriptor* want = method->output_type();
    if (reply.answer == nullptr) {
      response_ = encode(
          *google::protobuf::MessageFactory::generated_factory()->GetPrototype(
              want));
    } else if (reply.answer->GetDescriptor() != want) {
      status_ = grpc::Status(grpc::StatusCode::INTERNAL,
                             "devbackend: answer is a " +
                                 reply.answer->GetDescriptor()->full_name() +
                                 ", " + path + " answers " + want->full_name());
    } else {
      response_ = encode(*reply.answer);
    }
    return reply;
  }

  void respond() {
    backend_->answered();
    if (status_.ok()) {
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(status_);
    }
  }

  Backend* const backend_;
  grpc::GenericCallbackServerContext* const ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  grpc::Status status_;
};

class Backend::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(Backend* backend) : backend_(backend) {}
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(backend_, ctx);
  }

 private:
  Backend* const backend_;
};

Backend::Backend()
    : timer_(std::make_unique<Timer>()),
      service_(std::make_unique<Service>(this)) {}

Backend::~Backend() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  ReleaseHeld();
  timer_->Stop();
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::seconds(2));
  }
}

absl::StatusOr<std::unique_ptr<Backend>> Backend::Start(
    const Options& options) {
  if (options.cert_pem.empty() != options.key_pem.empty()) {
    return absl::InvalidArgumentError(
        "devbackend: TLS needs both a certificate and a key");
  }
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.cert_pem.empty()) {
    credentials = grpc::InsecureServerCredentials();
  } else {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.key_pem, options.cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }
  std::unique_ptr<Backend> backend(new Backend());
  backend->delay_ = options.delay;
  backend->record_calls_ = options.record_calls;
  backend->on_call_ = options.on_call;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                           credentials, &backend->port_);
  builder.RegisterCallbackGenericService(backend->service_.get());
  builder.SetMaxReceiveMessageSize(-1);
  backend->server_ = builder.BuildAndStart();
  if (backend->server_ == nullptr || backend->port_ == 0) {
    return absl::UnavailableError("devbackend: cannot serve on 127.0.0.1");
  }
  return backend;
}

std::string Backend::canonical(std::string_view method) const {
  std::string path(method);
  if (path.empty() || path.front() != '/') path = "/halvoro.v1." + path;
  if (schema::FindMethod(path) == nullptr) {
    std::fprintf(stderr, "devbackend: no method %s in the schema\n",
                 path.c_str());
    std::abort();
  }
  return path;
}

void Backend::SetReply(std::string_view method, Reply reply) {
  std::string path = canonical(method);
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path].standing = std::move(reply);
}

void Backend::SetHandler(std::string_view method, Handler handler) {
  std::string path = canonical(method);
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path].handler = std::move(handler);
}

void Backend::QueueReplies(std::string_view method,
                           std::vector<Reply> replies) {
  std::string path = canonical(method);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Reply>& queued = replies_[path].queued;
  for (Reply& reply : replies) queued.push_back(std::move(reply));
}

Reply Backend::pickReply(const std::string& method, const Message& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = replies_.find(method);
    if (it == replies_.end()) return Reply{};
    MethodReplies& replies = it->second;
    if (!replies.queued.empty()) {
      Reply next = std::move(replies.queued.front());
      replies.queued.erase(replies.queued.begin());
      return next;
    }
    if (!replies.handler) return replies.standing.value_or(Reply{});
    handler = replies.handler;
  }
  // Outside the lock: calls run in parallel.
  return handler(request);
}

std::function<void()> Backend::record(Call call, std::function<void()> held) {
  std::lock_guard<std::mutex> lock(mu_);
  if (record_calls_) calls_.push_back(std::move(call));
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  calls_cv_.notify_all();
  if (held == nullptr || closing_) return held;
  held_.push_back(std::move(held));
  return nullptr;
}

void Backend::ReleaseHeld() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held.swap(held_);
  }
  for (std::function<void()>& answer : held) answer();
}

void Backend::answered() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_flight_;
}

std::vector<Call> Backend::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<Call> Backend::CallsTo(std::string_view method) const {
  std::string path = canonical(method);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> calls;
  for (const Call& call : calls_) {
    if (call.method == path) calls.push_back(call);
  }
  return calls;
}

bool Backend::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return calls_cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

size_t Backend::Cancellations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancellations_;
}

bool Backend::WaitForCancellations(size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return calls_cv_.wait_for(lock, timeout, [&] { return cancellations_ >= n; });
}

void Backend::cancelled() {
  std::lock_guard<std::mutex> lock(mu_);
  ++cancellations_;
  calls_cv_.notify_all();
}

int Backend::MaxInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_in_flight_;
}

void Backend::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  replies_.clear();
  max_in_flight_ = in_flight_;
}

}  // namespace halvoro::devbackend
