#ifndef HALVORO_CMD_MCP_HTTP_CONNECTION_H_
#define HALVORO_CMD_MCP_HTTP_CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/http/http_settings.h"
#include "cmd/mcp/http/memory_budget.h"
#include "cmd/mcp/http/request_reader.h"

namespace halvoro::mcp {

// One serving thread's event loop. Each connection is served start to end
// on the loop that took it, so its handlers never run at the same time.
// Serving owns the loops; an answer made on a backend thread reaches its
// loop only while the loop is there.
using Loop = std::shared_ptr<boost::asio::io_context>;

class Session;

// What the sessions share with the listener and with the calls that end on
// other threads, on connecting and closing (never on a request's way).
// Lives as long as the last of them.
struct Hub {
  explicit Hub(const HttpSettings& settings)
      : budget(settings.max_body_memory,
               MemoryBudget::reservedShare(settings.max_body_memory,
                                           settings.max_body)) {}

  std::mutex mu;
  bool open = true;       // Guarded by mu. Serving has not ended.
  bool draining = false;  // Guarded by mu.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // mu
  // Runs under mu when the last session ends while draining.
  std::function<void()> drained;
  std::atomic<size_t> open_connections{0};
  std::atomic<size_t> closed_since_release{0};
  MemoryBudget budget;
};

// One connection, from accept to close: reads one request at a time,
// answers it, and reads the next while the connection is kept alive. It
// always has a read pending, also while a request waits for its token check
// or its answer, so that a client that goes away is seen at once: the call
// it waited for is dropped or cancelled. That pending read, or the write or
// timer under way, is what keeps the session alive. Its handlers run on its
// loop's one thread, one at a time. Whatever a handler throws ends this
// connection alone, answered when it still can be.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` belongs to `loop`; `endpoint` and `settings` outlive serving.
  Session(std::shared_ptr<Hub> hub, const Loop& loop, Endpoint* endpoint,
          const HttpSettings* settings, boost::asio::ip::tcp::socket socket);
  // May run after serving ended (a session kept by a handler the
  // io_context drops): it touches nothing the serving run owned.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Draining: an idle connection closes now, a busy one after its answer.
  void drain();
  // The drain ran out: the connection closes whatever it was doing.
  void end();

 private:
  enum class State {
    kIdle,       // between requests
    kReading,    // a request's header or body
    kChecking,   // its token is being checked
    kWaiting,    // its answer is being made
    kWriting,    // the answer goes out
    kLingering,  // closed after an answer; the client may still send
    kClosed,
  };
  // What a deadline that passes ends.
  enum class Expiry { kClose, kSlowBody };

  // A handler of this connection's: runs `f` on the session with the
  // operation's results; what it throws ends the connection (failed()).
  template <typename F>
  auto guarded(F f);
  // Runs `start` with a callback for its result, which may be called before
  // `start` returns or later on any thread: `then` gets the result on this
  // session's loop, at once in the first case; in the second not at all
  // when the session or serving has ended meanwhile.
  template <typename T, typename Start, typename Then>
  void handOff(Start start, Then then);

  void failed(const std::exception_ptr& e) noexcept;

  // The one read: into the buffer while a request is read (or the
  // connection idles or lingers), else into a small side buffer whose bytes
  // join the buffer after it, so that bytes a client sends ahead are kept.
  // Does nothing while a read is pending: its completion goes on.
  void read();
  void onRead(boost::beast::error_code ec, size_t n);
  // While a request waits or is answered: reads on, unless the client sent
  // kPipelined bytes ahead already (then the session keeps itself).
  void watch();

  void waitRequest();
  void startRequest();
  void parse();
  void onHeader();
  void checkToken();
  void onTokenChecked(CheckOutcome outcome);
  void acceptBody();
  void sendContinue();
  void readBody();
  void onBody();
  void answerLater(AnswerParts parts);
  // The client went away while its request waited for its token check or
  // its answer: the call is dropped or cancelled, the connection closed.
  void callerLeft();
  void send(HttpAnswer answer);
  void endRequest();
  void linger();
  void close() noexcept;
  // Drops or cancels the call this connection waits for, if any.
  void abandonCall() noexcept;

  // What the connection holds in the budget beyond its body: the answer
  // being written and a read buffer grown past kKeepBuffer.
  void updateCharge();
  // A read buffer that grew past kKeepBuffer goes back to a small one,
  // keeping the bytes it holds. Only while no read into it is pending.
  void shrinkBuffer();
  bool bufferBusy() const { return reading_ && !side_read_; }

  // Deadlines: see setDeadline().
  void expiresAfter(std::chrono::nanoseconds timeout,
                    Expiry expiry = Expiry::kClose);
  void expiresNever();
  void setDeadline(std::chrono::steady_clock::time_point at, Expiry expiry);
  void armTimer(std::chrono::steady_clock::time_point at);
  // The body's deadline: its timeout, or earlier when it arrives slower
  // than kMinBodyRate after its first kBodyRateGrace.
  void setBodyDeadline();
  void onDeadline();

  const std::shared_ptr<Hub> hub_;
  const std::weak_ptr<boost::asio::io_context>
      loop_;  // the one it is served on
  Endpoint* const endpoint_;
  HttpMetrics* const metrics_;  // outlives serving
  const HttpSettings* const settings_;
  boost::asio::ip::tcp::socket socket_;
  // The connection's one timer and its deadline (see setDeadline()).
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::time_point::max();
  Expiry expiry_ = Expiry::kClose;
  bool timer_armed_ = false;
  boost::beast::flat_buffer buffer_;
  // The read pending, if any, and whether it reads into side_.
  bool reading_ = false;
  bool side_read_ = false;
  std::array<char, 512> side_{};
  MemoryCharge charge_;
  std::optional<RequestReader> reader_;
  State state_ = State::kIdle;
  bool keep_alive_ = true;
  bool draining_ = false;
  bool reading_body_ = false;
  bool peer_gone_ = false;  // the client closed while its answer was written
  bool is_mcp_ = false;     // the request is for /mcp (and is logged)
  std::string verb_;
  unsigned version_ = 11;
  std::shared_ptr<HttpCall> call_;
  // Keeps the session while it waits with no read pending: only when the
  // client has sent kPipelined bytes ahead of the answer.
  std::shared_ptr<Session> kept_;
  RequestNote note_;
  std::optional<TokenFacts> caller_;  // what the request's token says
  std::string backend_token_;         // what its backend calls carry
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point body_began_;
  std::chrono::steady_clock::time_point linger_ends_;
  size_t bytes_in_ = 0;
  size_t lingered_ = 0;
  size_t linger_limit_ = 0;  // bytes taken unread at most while lingering
  std::string head_;
  HttpAnswer out_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_CONNECTION_H_
