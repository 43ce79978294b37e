#include "cmd/mcp/http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/posix/stream_descriptor.hpp"
#include "boost/asio/signal_set.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/asio/write.hpp"
#include "cmd/mcp/http/connection.h"
#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/protocol/log.h"
#include "cmd/mcp/protocol/processors.h"

namespace halvoro::mcp {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;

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

// Asio puts back the default action of a signal when the last set that
// waits for it goes: with the listener's, a SIGTERM in the teardown after
// serving would kill the program. A set of its own, never destroyed, keeps
// SIGINT and SIGTERM caught until start-up ends the program on them.
void keepSignalsCaught() {
  static net::io_context* const keeper = new net::io_context(1);
  static net::signal_set* const set =
      new net::signal_set(*keeper, SIGINT, SIGTERM);
  (void)set;
}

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
  auto hub = std::make_shared<Hub>(settings);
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
  keepSignalsCaught();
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
