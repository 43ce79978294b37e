#ifndef HALVORO_DEVBACKEND_DEVBACKEND_H_
#define HALVORO_DEVBACKEND_DEVBACKEND_H_

// A Halvoro server for tests: a real gRPC server on 127.0.0.1 that serves
// every method of the halvoro.v1 schema, records each call and answers as the
// test programmed it.
//
// One generic handler serves all methods. It is a grpc::CallbackGenericService
// (stable in gRPC 1.51): each call arrives as raw bytes with its path
// ("/halvoro.v1.TaskService/GetTask"); the path names the method in the
// schema's descriptors, whose generated prototypes decode the request and
// check the answer's type. No per-service code exists, so a method added to
// the schema is served without change here. Delayed answers are sent from a
// timer thread, because the callback API forbids blocking in its reactions.

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace halvoro::devbackend {

// Client metadata as key/value pairs. gRPC hands the server the metadata
// sorted by key, so the order of different keys is not the order sent;
// values of one key keep their order. gRPC's own keys (":..." pseudo
// headers, "grpc-...", "user-agent", "te", "content-type") are left out.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// One call as the server received it.
struct Call {
  std::string method;  // full path, "/halvoro.v1.TaskService/GetTask"
  // The request decoded as the method's request record (the generated class,
  // so RequestAs works); null when the method is not in the schema or the
  // bytes did not decode.
  std::shared_ptr<const google::protobuf::Message> request;
  Metadata metadata;
  // Where the call came from ("ipv4:127.0.0.1:<port>"): one connection's.
  std::string peer;

  // The first value of `key`, or nullopt when the call did not carry it.
  std::optional<std::string> Header(std::string_view key) const;
  // The request in protobuf text format, one line; "" for an empty request.
  std::string RequestText() const;
  // The request as T, or nullptr when it is of another type (or absent).
  template <typename T>
  const T* RequestAs() const {
    return dynamic_cast<const T*>(request.get());
  }
};

// How the server answers one call.
struct Reply {
  // The answer record; null answers the method's empty answer record.
  // Must be of the method's answer type, else the call fails with INTERNAL.
  std::shared_ptr<const google::protobuf::Message> answer = nullptr;
  // A non-OK status is sent instead of any answer.
  grpc::Status status = grpc::Status::OK;
  // Time to wait before answering; the call counts as in flight meanwhile.
  std::chrono::milliseconds delay{0};
  // Keep the call unanswered until ReleaseHeld() (then `delay` applies).
  // Lets a test see several calls in flight at once without timing.
  bool hold = false;
};

// Reply with a copy of `answer`, after `delay`.
Reply Answer(const google::protobuf::Message& answer,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Reply with a status error.
Reply Error(grpc::StatusCode code, const std::string& message);

// Computes the reply from the decoded request. Runs on a gRPC thread, possibly
// on several at once; it must not block (Reply::delay and Reply::hold keep
// an answer back).
using Handler = std::function<Reply(const google::protobuf::Message& request)>;

struct Options {
  // PEM server certificate (chain) and private key. Both set: serve TLS;
  // both empty: plaintext.
  std::string cert_pem{};
  std::string key_pem{};
  // Port on 127.0.0.1; 0 lets the system choose a free one.
  int port = 0;
  // Added to every reply's delay: each call waits at least this long before
  // it is answered, as a slower server would. Waiting calls hold no thread.
  std::chrono::nanoseconds delay{0};
  // Keep every call for Calls() and the waits on them. A server that runs
  // for long with no one reading them turns this off, or its memory would
  // grow with every call.
  bool record_calls = true;
  // Told of every call as it arrives, on a gRPC thread; must be quick.
  std::function<void(const Call&)> on_call = nullptr;
};

// Thread-safe: calls arrive on gRPC threads while a test programs replies
// and reads calls.
class Backend {
 public:
  // Starts listening on 127.0.0.1. Fails when the server cannot start (a
  // port in use, a certificate that does not load).
  static absl::StatusOr<std::unique_ptr<Backend>> Start(
      const Options& options = {});

  // Answers every delayed or held call at once, then shuts the server down.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A method is named by its path ("/halvoro.v1.TaskService/GetTask") or as
  // "TaskService/GetTask". A name the schema does not hold aborts the test
  // program: it is a typo that would otherwise go unnoticed.
  //
  // Which reply a call gets: the next queued reply if any, else the handler's
  // reply if one is set, else the standing reply if one is set, else the
  // empty answer record.
  void SetReply(std::string_view method, Reply reply);
  void SetHandler(std::string_view method, Handler handler);
  void QueueReplies(std::string_view method, std::vector<Reply> replies);

  // The calls received so far, in arrival order.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(std::string_view method) const;
  // Waits until at least `n` calls have arrived; false on timeout.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout =
                                  std::chrono::seconds(10)) const;
  // The most calls that were ever in flight (received, not yet answered) at
  // the same time.
  int MaxInFlight() const;

  // The calls their clients cancelled while they were under way, and a
  // wait until there are at least `n`; false on timeout.
  size_t Cancellations() const;
  bool WaitForCancellations(size_t n, std::chrono::milliseconds timeout =
                                          std::chrono::seconds(10)) const;

  // Answers every call held so far (see Reply::hold).
  void ReleaseHeld();

  // Forgets all calls and programmed replies. Held calls stay held.
  void Reset();

 private:
  class Reactor;
  class Service;
  class Timer;
  struct MethodReplies {
    std::vector<Reply> queued;  // front first
    Handler handler;
    std::optional<Reply> standing;
  };

  Backend();
  std::string canonical(std::string_view method) const;
  // The reply programmed for the next call of `method`.
  Reply pickReply(const std::string& method,
                  const google::protobuf::Message& request);
  // Makes `call` visible to Calls() and WaitForCalls(). With `held` set, the
  // same step keeps it for ReleaseHeld(), so a test that saw the call can
  // always release it; gives `held` back when the backend is closing and the
  // caller must answer at once.
  std::function<void()> record(Call call, std::function<void()> held);
  void answered();
  void cancelled();

  mutable std::mutex mu_;
  mutable std::condition_variable calls_cv_;
  std::vector<Call> calls_;                       // Guarded by mu_.
  std::map<std::string, MethodReplies> replies_;  // Guarded by mu_.
  int in_flight_ = 0;                             // Guarded by mu_.
  int max_in_flight_ = 0;                         // Guarded by mu_.
  size_t cancellations_ = 0;                      // Guarded by mu_.
  std::vector<std::function<void()>> held_;       // Guarded by mu_.
  bool closing_ = false;                          // Guarded by mu_.

  int port_ = 0;
  std::chrono::nanoseconds delay_{0};
  bool record_calls_ = true;
  std::function<void(const Call&)> on_call_;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace halvoro::devbackend

#endif  // HALVORO_DEVBACKEND_DEVBACKEND_H_
