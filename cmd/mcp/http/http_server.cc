#include "cmd/mcp/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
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
#include "boost/asio/post.hpp"
#include "boost/asio/signal_set.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/asio/strand.hpp"
#include "boost/asio/write.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "boost/beast/core/tcp_stream.hpp"
#include "boost/beast/http/error.hpp"
#include "boost/beast/http/parser.hpp"
#include "boost/beast/http/read.hpp"
#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;

class Session;

// What the sessions share with the listener and with the calls that end on
// other threads. Lives as long as the last of them.
struct Hub {
  std::mutex mu;
  bool open = true;  // Guarded by mu. The io_context runs: posting is safe.
  bool draining = false;  // Guarded by mu.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // mu
  // Runs under mu when the last session ends while draining.
  std::function<void()> drained;
  std::atomic<size_t> open_connections{0};
};

// One connection, from accept to close: reads one request at a time,
// answers it, and reads the next while the connection is kept alive. Its
// handlers run on the connection's strand, one at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Hub> hub, Endpoint* endpoint,
          const HttpSettings* settings, tcp::socket socket)
      : hub_(std::move(hub)),
        endpoint_(endpoint),
        metrics_(endpoint->metrics()),
        settings_(settings),
        stream_(std::move(socket)) {}

  // May run after serving ended (a session kept by a handler the
  // io_context drops): it touches nothing the serving run owned.
  ~Session() {
    hub_->open_connections.fetch_sub(1, std::memory_order_relaxed);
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
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->waitRequest(); });
  }

  // Draining: an idle connection closes now, a busy one after its answer.
  void drain() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->state_ == State::kIdle) self->close();
    });
  }

  // The drain ran out: the connection closes whatever it was doing.
  void end() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->call_) self->call_->abandon();
      self->close();
    });
  }

 private:
  enum class State { kIdle, kReading, kWaiting, kWriting, kClosed };

  void waitRequest() {
    state_ = State::kIdle;
    if (draining_) return close();
    if (buffer_.size() > 0) return readHeader();  // pipelined bytes
    stream_.expires_after(settings_->idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          // A drain may have closed the connection while this read's
          // completion waited its turn: what it read is never served.
          if (ec || self->state_ == State::kClosed) return self->close();
          self->buffer_.commit(n);
          self->readHeader();
        });
  }

  void readHeader() {
    state_ = State::kReading;
    began_ = steady_clock::now();
    note_ = {};
    is_mcp_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(kMaxHeader));
    parser_->body_limit(settings_->max_body);
    stream_.expires_after(settings_->header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) {
          self->onHeader(ec);
        });
  }

  // Answers a request that could not be read, or closes quietly when the
  // peer went or took too long.
  void readFailed(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return send(plainAnswer(431, "431 Request Header Fields Too Large\n",
                              /*close=*/true));
    }
    if (ec == http::error::body_limit) {
      return send(plainAnswer(413, "413 Request Entity Too Large\n",
                              /*close=*/true));
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || !stream_.socket().is_open() ||
        ec == http::error::partial_message) {
      return close();
    }
    send(plainAnswer(400, "400 Bad Request\n", /*close=*/true));
  }

  void onHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) return readFailed(ec);
    const auto& header = parser_->get().base();
    keep_alive_ = parser_->keep_alive();
    version_ = header.version();
    verb_ = std::string(header.method_string());
    const std::string_view target(header.target().data(),
                                  header.target().size());
    is_mcp_ = target.substr(0, target.find('?')) == "/mcp";
    std::optional<uint64_t> length;
    if (parser_->content_length()) length = *parser_->content_length();
    std::optional<HttpAnswer> early =
        endpoint_->answerHeader(header, parser_->chunked(), length);
    if (early) return send(*std::move(early));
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
    stream_.expires_after(settings_->body_timeout);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->readBody();
                     });
  }

  void readBody() {
    stream_.expires_after(settings_->body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) return readFailed(ec);
    bytes_in_ = parser_->get().body().size();
    state_ = State::kWaiting;
    std::weak_ptr<Session> weak = weak_from_this();
    std::shared_ptr<Hub> hub = hub_;
    auto make_call = [&](std::string token) {
      call_ = std::make_shared<HttpCall>(
          std::move(token), [weak, hub](AnswerParts parts) {
            std::lock_guard<std::mutex> lock(hub->mu);
            if (!hub->open) return;
            std::shared_ptr<Session> self = weak.lock();
            if (!self) return;
            Session* s = self.get();
            net::post(s->stream_.get_executor(),
                      [self = std::move(self), parts = std::move(parts)] {
                        self->answerLater(std::move(parts));
                      });
          });
      return call_;
    };
    std::optional<HttpAnswer> now =
        endpoint_->answer(parser_->get(), make_call, &note_);
    if (now) {
      call_.reset();
      return send(*std::move(now));
    }
    // The answer comes from the backend call; the call has its own
    // deadline, so the connection waits without one meanwhile, kept by
    // itself until then.
    stream_.expires_never();
    self_ = shared_from_this();
  }

  void answerLater(AnswerParts parts) {
    self_.reset();
    if (state_ != State::kWaiting || !call_) return;
    const bool refused = call_->refused();
    call_.reset();
    send(endpoint_->answerFor(std::move(parts), note_, refused));
  }

  void send(HttpAnswer answer) {
    state_ = State::kWriting;
    const bool close =
        answer.close || !keep_alive_ || draining_ || endpoint_->draining();
    out_ = std::move(answer);
    head_ = out_.head(close, !close && version_ < 11);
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
    noteRequest(out_bytes);
    stream_.expires_after(settings_->body_timeout);
    net::async_write(
        stream_, buffers,
        [self = shared_from_this(), close](beast::error_code ec, size_t) {
          if (ec || close) return self->close();
          self->waitRequest();
        });
  }

  // Counts a request to /mcp and writes its log line.
  void noteRequest(size_t out_bytes) {
    if (!is_mcp_) return;
    if (HttpMetrics* m = metrics_) {
      m->request(note_.method, out_.status);
      if (note_.method == "tools/call") m->toolCall(note_.tool, outcome());
    }
    if (!settings_->log_requests) return;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        steady_clock::now() - began_);
    logLine(absl::StrCat("HTTP ", out_.status, " ", verb_, " /mcp ",
                         note_.method.empty() ? "-" : note_.method,
                         note_.tool.empty() ? "" : " ", note_.tool, " ",
                         took.count() / 1000, ".",
                         absl::Dec(took.count() % 1000, absl::kZeroPad3),
                         "ms in=", bytes_in_, " out=", out_bytes));
  }

  // How the tool call just answered ended.
  std::string_view outcome() const {
    switch (out_.status) {
      case 200: {
        // The error flag follows the text, which holds no bare quotes.
        constexpr std::string_view kError = "\"isError\":true";
        const bool error = out_.body.tail.find(kError) != std::string::npos ||
                           (out_.body.tail.empty() &&
                            out_.body.head.find(kError) != std::string::npos);
        return error ? "error" : "ok";
      }
      case 503:
        return "busy";
      case 401:
        return "unauthorized";
      default:
        return "invalid";
    }
  }

  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    self_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  const std::shared_ptr<Hub> hub_;
  Endpoint* const endpoint_;
  HttpMetrics* const metrics_;  // outlives serving
  const HttpSettings* const settings_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::kIdle;
  bool keep_alive_ = true;
  bool draining_ = false;
  bool is_mcp_ = false;  // the request is for /mcp (and is logged)
  std::string verb_;
  unsigned version_ = 11;
  std::shared_ptr<HttpCall> call_;
  // Keeps the session while it waits on the backend, with no operation
  // pending that would.
  std::shared_ptr<Session> self_;
  RequestNote note_;
  steady_clock::time_point began_;
  size_t bytes_in_ = 0;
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

// Accepts connections and drives the end: the acceptor, the signals and the
// drain timer, all on one strand.
class Listener {
 public:
  Listener(net::io_context& ioc, Endpoint& endpoint,
           const HttpSettings& settings, std::shared_ptr<Hub> hub)
      : ioc_(ioc),
        endpoint_(endpoint),
        settings_(settings),
        hub_(std::move(hub)),
        strand_(net::make_strand(ioc)),
        acceptor_(strand_),
        signals_(strand_, SIGINT, SIGTERM),
        drain_timer_(strand_),
        retry_timer_(strand_),
        work_(net::make_work_guard(ioc)) {}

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
      hub_->drained = [this] { net::post(strand_, [this] { finish(); }); };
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
    acceptor_.async_accept(
        net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
          if (ec == net::error::operation_aborted || !acceptor_.is_open())
            return;
          if (ec) {
            // Out of descriptors or a connection gone before it was taken:
            // try again shortly rather than spin.
            retry_timer_.expires_after(std::chrono::milliseconds(50));
            retry_timer_.async_wait([this](beast::error_code e) {
              if (!e) accept();
            });
            return;
          }
          take(std::move(s));
          accept();
        });
  }

  void take(tcp::socket socket) {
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
    hub_->open_connections.fetch_add(1, std::memory_order_relaxed);
    std::make_shared<Session>(hub_, &endpoint_, &settings_, std::move(socket))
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
    CallQueue& queue = endpoint_.queue();
    queue.close();
    queue.dropWaiting();
    queue.cancelInProgress();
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
    work_.reset();
  }

  net::io_context& ioc_;
  Endpoint& endpoint_;
  const HttpSettings& settings_;
  const std::shared_ptr<Hub> hub_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  net::steady_timer drain_timer_;
  net::steady_timer retry_timer_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  bool finished_ = false;
  bool cut_short_ = false;
};

}  // namespace

absl::Status serveHttp(const Server& server, const HttpSettings& settings,
                       HttpHooks hooks) {
  raiseFileLimit();
  net::io_context ioc;
  absl::StatusOr<tcp::endpoint> at = resolve(ioc, settings.addr);
  if (!at.ok()) return at.status();
  auto hub = std::make_shared<Hub>();
  Endpoint endpoint(server, settings, std::move(hooks),
                    at->address().is_loopback());
  // Signals are taken by the listener from here on; until serving ends,
  // the default action would end the program without a drain.
  Listener listener(ioc, endpoint, settings, hub);
  if (absl::Status s = listener.listen(*at); !s.ok()) return s;
  const tcp::endpoint bound = listener.local();
  const std::string host = bound.address().is_v6()
                               ? "[" + bound.address().to_string() + "]"
                               : bound.address().to_string();
  const std::string line =
      absl::StrCat("MCP HTTP listening on ", host, ":", bound.port(), "\n");
  std::fputs(line.c_str(), stderr);
  if (HttpMetrics* m = endpoint.metrics())
    m->watch(&endpoint.queue(), &hub->open_connections);
  listener.start();

  size_t threads = settings.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (std::thread& t : pool) t.join();
  {
    // Calls that end from now on find nobody to answer.
    std::lock_guard<std::mutex> lock(hub->mu);
    hub->open = false;
  }
  endpoint.queue().close();
  if (HttpMetrics* m = endpoint.metrics()) m->watch(nullptr, nullptr);
  if (listener.cutShort()) {
    return absl::CancelledError(
        "drain timed out: calls still under way were cancelled");
  }
  return absl::OkStatus();
}

}  // namespace halvoro::mcp
