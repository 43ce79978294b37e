#include "cmd/mcp/http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boost/asio/bind_executor.hpp"
#include "boost/asio/dispatch.hpp"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/posix/stream_descriptor.hpp"
#include "boost/asio/post.hpp"
#include "boost/asio/signal_set.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/asio/write.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "cmd/mcp/calls/heap.h"
#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/http/request_reader.h"
#include "cmd/mcp/http/request_record.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/log.h"
#include "cmd/mcp/protocol/processors.h"

namespace halvoro::mcp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;

class Session;

// How long a connection closed after an answer still takes what its client
// sends, unread: closing at once with bytes unread would reset the
// connection, and the client might lose the answer it was sent.
constexpr std::chrono::seconds kLinger{2};
// What one read takes at most: a header, or a slice of a body.
constexpr size_t kHeaderRead = 4 << 10;
constexpr size_t kBodyRead = 64 << 10;
// A read buffer that grew past this is given back once its request is done.
constexpr size_t kKeepBuffer = 16 << 10;
// After this many connections closed since the last time, the heap's free
// memory goes back to the system.
constexpr size_t kClosedBurst = 256;

// One serving thread's event loop. Each connection is served start to end
// on the loop that took it, so its handlers never run at the same time.
// Serving owns the loops; an answer made on a backend thread reaches its
// loop only while the loop is there.
using Loop = std::shared_ptr<net::io_context>;

// What the sessions share with the listener and with the calls that end on
// other threads, on connecting and closing (never on a request's way).
// Lives as long as the last of them.
struct Hub {
  explicit Hub(size_t body_memory) : budget(body_memory) {}

  std::mutex mu;
  bool open = true;       // Guarded by mu. Serving has not ended.
  bool draining = false;  // Guarded by mu.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // mu
  // Runs under mu when the last session ends while draining.
  std::function<void()> drained;
  std::atomic<size_t> open_connections{0};
  std::atomic<size_t> closed_since_release{0};
  BodyBudget budget;
};

// What `e` says; `*memory` set when it is an allocation failure.
std::string describe(const std::exception_ptr& e, bool* memory) {
  *memory = false;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    *memory = true;
    return "out of memory";
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One connection, from accept to close: reads one request at a time,
// answers it, and reads the next while the connection is kept alive. Its
// handlers run on its loop's one thread, one at a time. Whatever a handler
// throws ends this connection alone, answered when it still can be.
class Session : public std::enable_shared_from_this<Session> {
 private:
  // A handler of this connection's: runs `f` on the session with the
  // operation's results; what it throws ends the connection (failed()).
  template <typename F>
  auto guarded(F f) {
    return
        [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
          try {
            f(self.get(), std::forward<decltype(args)>(args)...);
          } catch (...) {
            self->failed(std::current_exception());
          }
        };
  }

 public:
  // `socket` belongs to `loop`.
  Session(std::shared_ptr<Hub> hub, const Loop& loop, Endpoint* endpoint,
          const HttpSettings* settings, tcp::socket socket)
      : hub_(std::move(hub)),
        loop_(loop),
        endpoint_(endpoint),
        metrics_(endpoint->metrics()),
        settings_(settings),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()) {
    hub_->open_connections.fetch_add(1, std::memory_order_relaxed);
  }

  // May run after serving ended (a session kept by a handler the
  // io_context drops): it touches nothing the serving run owned.
  ~Session() {
    reader_.reset();
    hub_->open_connections.fetch_sub(1, std::memory_order_relaxed);
    // After a burst of connections their memory goes back.
    if (hub_->closed_since_release.fetch_add(1, std::memory_order_relaxed) +
            1 >=
        kClosedBurst) {
      hub_->closed_since_release.store(0, std::memory_order_relaxed);
      releaseFreedMemory();
    }
    std::lock_guard<std::mutex> lock(hub_->mu);
    hub_->sessions.erase(this);
    if (hub_->draining && hub_->sessions.empty() && hub_->open &&
        hub_->drained) {
      hub_->drained();
    }
  }

  void start() {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      hub_->sessions.emplace(this, weak_from_this());
    }
    net::dispatch(socket_.get_executor(),
                  guarded([](Session* s) { s->waitRequest(); }));
  }

  // Draining: an idle connection closes now, a busy one after its answer.
  void drain() {
    net::dispatch(socket_.get_executor(), guarded([](Session* s) {
                    s->draining_ = true;
                    if (s->state_ == State::kIdle) s->close();
                  }));
  }

  // The drain ran out: the connection closes whatever it was doing.
  void end() {
    net::dispatch(socket_.get_executor(), guarded([](Session* s) {
                    if (s->call_) s->call_->abandon();
                    s->close();
                  }));
  }

 private:
  enum class State { kIdle, kReading, kWaiting, kWriting, kLingering, kClosed };

  // Something thrown while serving: a request not yet answered gets 503
  // (out of memory) or 500, and the connection closes after it.
  void failed(const std::exception_ptr& e) noexcept {
    const bool can_answer =
        state_ == State::kReading || state_ == State::kWaiting;
    try {
      bool memory = false;
      logLine("HTTP: error serving a request: " + describe(e, &memory));
      if (call_) call_->abandon();
      call_.reset();
      if (!can_answer) return close();
      HttpAnswer a =
          memory ? plainAnswer(503, "503 Service Unavailable\n", true)
                 : plainAnswer(500, "500 Internal Server Error\n", true);
      if (memory) a.headers.emplace_back("Retry-After", "1");
      send(std::move(a));
    } catch (...) {
      close();
    }
  }

  void waitRequest() {
    state_ = State::kIdle;
    if (draining_) return close();
    if (buffer_.size() > 0) return startRequest();  // pipelined bytes
    if (buffer_.capacity() > kKeepBuffer) buffer_ = beast::flat_buffer();
    expiresAfter(settings_->idle_timeout);
    socket_.async_read_some(
        buffer_.prepare(kHeaderRead),
        guarded([](Session* s, beast::error_code ec, size_t n) {
          // A drain may have closed the connection while this read's
          // completion waited its turn: what it read is never served.
          if (ec || s->state_ != State::kIdle) return s->close();
          s->buffer_.commit(n);
          s->startRequest();
        }));
  }

  void startRequest() {
    state_ = State::kReading;
    reading_body_ = false;
    began_ = steady_clock::now();
    note_ = {};
    caller_.reset();
    is_mcp_ = false;
    reader_.emplace(settings_->max_body, &hub_->budget);
    expiresAfter(settings_->header_timeout);
    parse();
  }

  // Hands what was received to the reader and goes on as it says.
  void parse() {
    const auto data = buffer_.data();
    size_t used = 0;
    const RequestReader::Step step = reader_->read(
        std::string_view(static_cast<const char*>(data.data()), data.size()),
        &used);
    buffer_.consume(used);
    switch (step) {
      case RequestReader::Step::kMore:
        return readMore();
      case RequestReader::Step::kHeader:
        return onHeader();
      case RequestReader::Step::kDone:
        return onBody();
      case RequestReader::Step::kRefused:
        return send(reader_->refusal());
    }
  }

  void readMore() {
    socket_.async_read_some(
        buffer_.prepare(reading_body_ ? kBodyRead : kHeaderRead),
        guarded([](Session* s, beast::error_code ec, size_t n) {
          // Not reading any more: closed, or answered after a fault.
          if (s->state_ != State::kReading) return;
          // The peer went or took too long: nothing to answer.
          if (ec) return s->close();
          s->buffer_.commit(n);
          s->parse();
        }));
  }

  void onHeader() {
    const auto& header = reader_->request().base();
    keep_alive_ = reader_->keepAlive();
    version_ = header.version();
    verb_ = std::string(header.method_string());
    const std::string_view target(header.target().data(),
                                  header.target().size());
    is_mcp_ = target.substr(0, target.find('?')) == "/mcp";
    std::optional<HttpAnswer> early = endpoint_->answerHeader(
        header, reader_->chunked(), reader_->contentLength());
    if (early) return send(*std::move(early));
    // A caller's token is checked before its body is read.
    if (endpoint_->checksTokens()) return checkToken();
    acceptBody();
  }

  // Asks the endpoint about the request's token. The answer may come at
  // once, or later from another thread; the connection waits without a
  // timer meanwhile (the check has its own), kept by itself.
  void checkToken() {
    struct Pending {
      std::mutex mu;
      bool returned = false;            // Guarded by mu. check() has returned.
      std::optional<CheckOutcome> now;  // Guarded by mu.
    };
    auto pending = std::make_shared<Pending>();
    expiresNever();
    self_ = shared_from_this();
    endpoint_->checkToken(
        reader_->request().base(), [pending, weak = weak_from_this(),
                                    weak_loop = loop_](CheckOutcome outcome) {
          {
            std::lock_guard<std::mutex> lock(pending->mu);
            if (!pending->returned) {
              pending->now = std::move(outcome);
              return;
            }
          }
          try {
            const Loop loop = weak_loop.lock();
            std::shared_ptr<Session> self = weak.lock();
            if (!loop || !self) return;
            net::post(*loop, self->guarded([outcome = std::move(outcome)](
                                               Session* s) mutable {
              s->onTokenChecked(std::move(outcome));
            }));
          } catch (const std::exception& e) {
            logLine(std::string("HTTP: a token check was lost: ") + e.what());
          }
        });
    std::optional<CheckOutcome> now;
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->returned = true;
      now = std::move(pending->now);
    }
    if (now) onTokenChecked(*std::move(now));
  }

  void onTokenChecked(CheckOutcome outcome) {
    self_.reset();
    if (state_ != State::kReading) return;  // closed meanwhile
    if (outcome.kind != CheckOutcome::Kind::kValid)
      return send(endpoint_->tokenRefused(outcome));
    caller_ = std::move(outcome.facts);
    note_.caller = forLog(!caller_->subject.empty() ? caller_->subject
                                                    : caller_->client_id);
    acceptBody();
  }

  // The header passed: the body is read, within the budget.
  void acceptBody() {
    const auto& header = reader_->request().base();
    // Beyond the budget the body is not read at all.
    if (!reader_->startBody()) return send(reader_->refusal());
    auto expect = header.find(http::field::expect);
    if (expect != header.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      return sendContinue();
    }
    readBody();
  }

  void sendContinue() {
    static constexpr std::string_view kContinue =
        "HTTP/1.1 100 Continue\r\n\r\n";
    expiresAfter(settings_->body_timeout);
    net::async_write(socket_, net::buffer(kContinue),
                     guarded([](Session* s, beast::error_code ec, size_t) {
                       if (ec) return s->close();
                       s->readBody();
                     }));
  }

  void readBody() {
    reading_body_ = true;
    expiresAfter(settings_->body_timeout);
    parse();
  }

  void onBody() {
    bytes_in_ = reader_->bodyBytes();
    state_ = State::kWaiting;
    std::weak_ptr<Session> weak = weak_from_this();
    auto make_call = [&](std::string token) {
      call_ = std::make_shared<HttpCall>(
          std::move(token), [weak, weak_loop = loop_](AnswerParts parts) {
            // On whatever thread ended the call, handed straight to the
            // connection's loop: nothing may escape.
            try {
              const Loop loop = weak_loop.lock();
              if (!loop) return;  // serving has ended
              std::shared_ptr<Session> self = weak.lock();
              if (!self) return;
              net::post(
                  *loop,
                  self->guarded([parts = std::move(parts)](Session* s) mutable {
                    s->answerLater(std::move(parts));
                  }));
            } catch (const std::exception& e) {
              logLine(std::string("HTTP: an answer was lost: ") + e.what());
            }
          });
      return call_;
    };
    std::optional<HttpAnswer> now = endpoint_->answer(
        reader_->request(), make_call, caller_ ? &*caller_ : nullptr, &note_);
    // What the body became lives on in the call; the text is not needed.
    reader_->dropBody();
    if (now) {
      call_.reset();
      return send(*std::move(now));
    }
    // The answer comes from the backend call; the call has its own
    // deadline, so the connection waits without one meanwhile, kept by
    // itself until then.
    expiresNever();
    self_ = shared_from_this();
  }

  void answerLater(AnswerParts parts) {
    self_.reset();
    if (state_ != State::kWaiting || !call_) return;
    call_.reset();
    send(endpoint_->answerFor(std::move(parts), note_));
  }

  void send(HttpAnswer answer) {
    state_ = State::kWriting;
    const bool close =
        answer.close || !keep_alive_ || draining_ || endpoint_->draining();
    out_ = std::move(answer);
    head_.clear();
    out_.appendHead(close, !close && version_ < 11, &head_);
    std::array<net::const_buffer, 4> buffers;
    buffers[0] = net::buffer(head_);
    // The body without the answer line's line feed.
    const size_t out_bytes = out_.bodySize();
    size_t left = out_bytes;
    size_t n = 1;
    for (const std::string* part :
         {&out_.body.head, &out_.body.body, &out_.body.tail}) {
      const size_t take = std::min(left, part->size());
      buffers[n++] = net::buffer(part->data(), take);
      left -= take;
    }
    // Counted before it goes out: a client that has its answer finds it
    // in the metrics.
    if (is_mcp_) {
      recordRequest(
          {.verb = verb_,
           .note = note_,
           .answer = out_,
           .took = std::chrono::duration_cast<std::chrono::microseconds>(
               steady_clock::now() - began_),
           .bytes_in = bytes_in_,
           .bytes_out = out_bytes},
          metrics_, settings_->log_requests);
    }
    expiresAfter(settings_->body_timeout);
    // A refused request may have left its body unread.
    const bool unread = out_.close;
    net::async_write(
        socket_, buffers,
        guarded([close, unread](Session* s, beast::error_code ec, size_t) {
          s->endRequest();
          if (ec) return s->close();
          if (!close) return s->waitRequest();
          beast::error_code ignored;
          if (unread || s->buffer_.size() > 0 ||
              s->socket_.available(ignored) > 0) {
            return s->linger();
          }
          s->close();
        }));
  }

  // The request is answered: its memory and its place in the budget go.
  void endRequest() {
    const bool large =
        bytes_in_ >= kLargeMessage || out_.bodySize() >= kLargeMessage;
    reader_.reset();
    out_ = {};
    // Nothing of the answer outlives it: a connection that lingers keeps
    // no memory among the large bodies others are sending.
    head_ = {};
    bytes_in_ = 0;
    if (large) releaseFreedMemory();
  }

  // Closed after an answer while the client may still be sending: nothing
  // more is sent, and what comes is taken unread for a moment (until the
  // client closes, kLinger or as much as a body), then the connection
  // closes.
  void linger() {
    if (state_ == State::kClosed) return;
    state_ = State::kLingering;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    lingered_ = 0;
    expiresAfter(kLinger);
    discard();
  }

  void discard() {
    socket_.async_read_some(
        buffer_.prepare(kHeaderRead),
        guarded([](Session* s, beast::error_code ec, size_t n) {
          s->lingered_ += n;
          if (ec || s->state_ != State::kLingering ||
              s->lingered_ > s->settings_->max_body) {
            return s->close();
          }
          s->discard();
        }));
  }

  void close() noexcept {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    self_.reset();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  // What the connection is waiting for (a request, its header, its body,
  // the answer's write, the client's close) has until `timeout` from now;
  // past it the connection closes, which ends whatever it was waiting for.
  void expiresAfter(std::chrono::nanoseconds timeout) {
    setDeadline(steady_clock::now() +
                std::chrono::duration_cast<steady_clock::duration>(timeout));
  }
  // Nothing the connection waits for now has a deadline of its own.
  void expiresNever() { deadline_ = steady_clock::time_point::max(); }

  // One timer serves every deadline: it is armed when none is pending or
  // the new deadline is earlier than it, and when it fires before the
  // deadline (which moved later meanwhile) it is armed again for it. A
  // deadline set for every read and write costs no timer operation.
  void setDeadline(steady_clock::time_point at) {
    deadline_ = at;
    if (timer_armed_ && timer_.expiry() <= at) return;
    timer_armed_ = true;
    timer_.expires_at(at);  // a wait already pending ends, aborted
    timer_.async_wait(guarded([](Session* s, beast::error_code ec) {
      if (ec) return;  // set again or cancelled: not this wait's to act on
      s->timer_armed_ = false;
      if (s->state_ == State::kClosed) return;
      if (s->deadline_ == steady_clock::time_point::max()) return;
      if (steady_clock::now() < s->deadline_) {
        return s->setDeadline(s->deadline_);
      }
      s->close();
    }));
  }

  const std::shared_ptr<Hub> hub_;
  const std::weak_ptr<net::io_context> loop_;  // the one it is served on
  Endpoint* const endpoint_;
  HttpMetrics* const metrics_;  // outlives serving
  const HttpSettings* const settings_;
  tcp::socket socket_;
  // The connection's one timer and its deadline (see setDeadline()).
  net::steady_timer timer_;
  steady_clock::time_point deadline_ = steady_clock::time_point::max();
  bool timer_armed_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  State state_ = State::kIdle;
  bool keep_alive_ = true;
  bool draining_ = false;
  bool reading_body_ = false;
  bool is_mcp_ = false;  // the request is for /mcp (and is logged)
  std::string verb_;
  unsigned version_ = 11;
  std::shared_ptr<HttpCall> call_;
  // Keeps the session while it waits on the backend, with no operation
  // pending that would.
  std::shared_ptr<Session> self_;
  RequestNote note_;
  std::optional<TokenFacts> caller_;  // what the request's token says
  steady_clock::time_point began_;
  size_t bytes_in_ = 0;
  size_t lingered_ = 0;
  std::string head_;
  HttpAnswer out_;
};

// Parses host:port ([v6]:port; an empty host: every interface).
absl::StatusOr<tcp::endpoint> resolve(net::io_context& ioc,
                                      const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("listen ", addr, ": missing port in address"));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port_number = 0;
  if (!absl::SimpleAtoi(port, &port_number) || port_number < 0 ||
      port_number > 65535) {
    return absl::InvalidArgumentError(
        absl::StrCat("listen ", addr, ": invalid port"));
  }
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("listen ", addr, ": ", ec ? ec.message() : "no address"));
  }
  return found.begin()->endpoint();
}

// Lets the process hold as many connections as the settings allow: the
// soft limit of open files rises to the hard one.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Asio keeps the record it makes for each socket it serves, for the next
// one, and never frees it. Made one at a time as connections arrive, these
// records lie between each connection's other memory, and after a burst of
// connections has closed, each would keep a page of the heap from going
// back to the system. Made here, together, `n` of them take a few hundred
// KiB side by side, and connections take them from there.
void reserveSocketRecords(net::io_context& ioc, size_t n) {
  // Any descriptor makes a record: copies of one are the cheapest.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return;
  // The table of descriptors grows once to hold them all: each growth of a
  // process with threads waits for the kernel's other CPUs (some 20 ms).
  if (const int top =
          ::fcntl(fd, F_DUPFD_CLOEXEC,
                  static_cast<int>(std::min<size_t>(fd + n, INT_MAX)));
      top >= 0) {
    ::close(top);
  }
  std::vector<net::posix::stream_descriptor> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int copy = ::dup(fd);
    if (copy < 0) break;  // out of descriptors: as many as there are
    beast::error_code ec;
    records.emplace_back(ioc).assign(copy, ec);
    if (ec) {
      ::close(copy);
      break;
    }
  }
  records.clear();
  ::close(fd);
}

constexpr std::chrono::milliseconds kAcceptRetry{100};

// Accepts connections, handing each to the next loop in turn, and drives
// the end: the acceptor, the signals and the drain timer, all on the first
// loop.
class Listener {
 public:
  Listener(std::vector<Loop> loops, Endpoint& endpoint,
           const HttpSettings& settings, std::shared_ptr<Hub> hub)
      : loops_(std::move(loops)),
        endpoint_(endpoint),
        settings_(settings),
        hub_(std::move(hub)),
        acceptor_(*loops_[0]),
        signals_(*loops_[0], SIGINT, SIGTERM),
        drain_timer_(*loops_[0]),
        retry_timer_(*loops_[0]) {
    for (const Loop& loop : loops_)
      work_.push_back(net::make_work_guard(*loop));
  }

  absl::Status listen(const tcp::endpoint& at) {
    beast::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return absl::UnavailableError(
          absl::StrCat("listen tcp ", at.address().to_string(), ":", at.port(),
                       ": ", ec.message()));
    }
    return absl::OkStatus();
  }

  tcp::endpoint local() const { return acceptor_.local_endpoint(); }

  void start() {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      hub_->drained = [this] { net::post(*loops_[0], [this] { finish(); }); };
    }
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) beginDrain();
    });
    accept();
  }

  // True when the drain ran out before every request was answered.
  bool cutShort() const { return cut_short_; }

 private:
  void accept() {
    const Loop& loop = loops_[next_loop_];
    acceptor_.async_accept(
        *loop, [this, loop](beast::error_code ec, tcp::socket s) {
          if (ec == net::error::operation_aborted || !acceptor_.is_open())
            return;
          if (ec) return acceptFailed(ec);
          next_loop_ = (next_loop_ + 1) % loops_.size();
          try {
            take(loop, std::move(s));
          } catch (const std::exception& e) {
            // The connection is dropped; the others and the listener go on.
            logLine(std::string("HTTP: a connection could not be taken: ") +
                    e.what());
          }
          accept();
        });
  }

  // Out of descriptors or memory, or a connection gone before it was taken:
  // said at most once a second, with how often, and tried again shortly
  // rather than at once.
  void acceptFailed(beast::error_code ec) {
    ++accept_failures_;
    const auto now = steady_clock::now();
    if (now - accept_noted_ >= std::chrono::seconds(1)) {
      logLine(absl::StrCat(
          "HTTP accept: ", ec.message(), " (", accept_failures_,
          accept_failures_ == 1 ? " time" : " times",
          " since the last note); retrying in ", kAcceptRetry.count(), "ms"));
      accept_noted_ = now;
      accept_failures_ = 0;
    }
    retry_timer_.expires_after(kAcceptRetry);
    retry_timer_.async_wait([this](beast::error_code e) {
      if (!e) accept();
    });
  }

  void take(const Loop& loop, tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (hub_->open_connections.load(std::memory_order_relaxed) >=
        settings_.max_connections) {
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      net::async_write(*s, net::buffer(Endpoint::busyConnectionText()),
                       [s](beast::error_code, size_t) {
                         beast::error_code e;
                         s->shutdown(tcp::socket::shutdown_send, e);
                         s->close(e);
                       });
      return;
    }
    std::make_shared<Session>(hub_, loop, &endpoint_, &settings_,
                              std::move(socket))
        ->start();
  }

  // The sessions still open; with `start_draining`, from now on the last
  // one to end reports the drain done.
  std::vector<std::shared_ptr<Session>> liveSessions(bool start_draining) {
    std::vector<std::shared_ptr<Session>> sessions;
    std::lock_guard<std::mutex> lock(hub_->mu);
    if (start_draining) hub_->draining = true;
    for (auto& [raw, weak] : hub_->sessions) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
    return sessions;
  }

  void beginDrain() {
    endpoint_.startDraining();
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    std::vector<std::shared_ptr<Session>> sessions =
        liveSessions(/*start_draining=*/true);
    if (sessions.empty()) return finish();
    for (const auto& s : sessions) s->drain();
    sessions.clear();
    drain_timer_.expires_after(settings_.drain);
    drain_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) cutOff();
    });
  }

  // The drain ran out: the calls still under way are cancelled and every
  // connection closes.
  void cutOff() {
    cut_short_ = true;
    // The connections had their time: the calls have none left.
    endpoint_.calls().drain(std::chrono::milliseconds(0));
    for (const auto& s : liveSessions(/*start_draining=*/false)) s->end();
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    beast::error_code ignored;
    signals_.cancel(ignored);
    drain_timer_.cancel();
    retry_timer_.cancel();
    // Each loop ends once its connections have.
    work_.clear();
  }

  const std::vector<Loop> loops_;
  Endpoint& endpoint_;
  const HttpSettings& settings_;
  const std::shared_ptr<Hub> hub_;
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  net::steady_timer drain_timer_;
  net::steady_timer retry_timer_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  size_t next_loop_ = 0;  // the loop the next connection goes to
  bool finished_ = false;
  bool cut_short_ = false;
  size_t accept_failures_ = 0;  // since accept_noted_
  steady_clock::time_point accept_noted_{};
};

}  // namespace

size_t servingThreads(const HttpSettings& settings) {
  return settings.threads > 0 ? settings.threads : usableProcessors();
}

absl::Status serveHttp(const Server& server, CallService& calls,
                       const HttpSettings& settings, HttpHooks hooks) {
  raiseFileLimit();
  const size_t threads = servingThreads(settings);
  // A loop for each serving thread, each run by that thread alone.
  std::vector<Loop> loops;
  for (size_t i = 0; i < threads; ++i)
    loops.push_back(std::make_shared<net::io_context>(1));
  absl::StatusOr<tcp::endpoint> at = resolve(*loops[0], settings.addr);
  if (!at.ok()) return at.status();
  auto hub = std::make_shared<Hub>(settings.max_body_memory);
  Endpoint endpoint(server, calls, settings, std::move(hooks),
                    at->address().is_loopback());
  // Signals are taken by the listener from here on; until serving ends,
  // the default action would end the program without a drain.
  Listener listener(loops, endpoint, settings, hub);
  if (absl::Status s = listener.listen(*at); !s.ok()) return s;
  // The connections refused for their number are taken before they close;
  // beyond 64 Ki records (some 11 MiB) they are made as needed. Each loop
  // serves its share of the connections.
  const size_t records = std::min<size_t>(settings.max_connections + 64, 65536);
  for (const Loop& loop : loops)
    reserveSocketRecords(*loop, (records + threads - 1) / threads);
  // Connecting to the backend starts only now: a program that cannot listen
  // ends at once, with no connection being set up on other threads while it
  // exits (which could crash it there).
  endpoint.backendReady();
  const tcp::endpoint bound = listener.local();
  const std::string host = bound.address().is_v6()
                               ? "[" + bound.address().to_string() + "]"
                               : bound.address().to_string();
  const std::string line =
      absl::StrCat("MCP HTTP serving on ", threads,
                   threads == 1 ? " thread\n" : " threads\n",
                   "MCP HTTP listening on ", host, ":", bound.port(), "\n");
  std::fputs(line.c_str(), stderr);
  // From here on a line a request goes to standard error in batches, off
  // the serving threads; everything is written before serving returns.
  startLogWriter();
  if (HttpMetrics* m = endpoint.metrics())
    m->watch(&calls, &hub->open_connections);
  listener.start();

  // Each connection's handlers catch what they throw; anything else that
  // escapes is said, and the thread serves on.
  auto run = [](net::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("HTTP: unexpected error: ") + e.what());
      } catch (...) {
        logLine("HTTP: unexpected error");
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i)
    pool.emplace_back(run, std::ref(*loops[i]));
  run(*loops[0]);
  for (std::thread& t : pool) t.join();
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    hub->open = false;
  }
  calls.drain(std::chrono::milliseconds(0));
  if (HttpMetrics* m = endpoint.metrics()) m->watch(nullptr, nullptr);
  // What follows (the program's last words) comes after every request's
  // line.
  stopLogWriter();
  if (listener.cutShort()) {
    return absl::CancelledError(
        "drain timed out: calls still under way were cancelled");
  }
  return absl::OkStatus();
}

}  // namespace halvoro::mcp
