#include "cmd/mcp/http/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "boost/asio/dispatch.hpp"
#include "boost/asio/post.hpp"
#include "boost/asio/write.hpp"
#include "cmd/mcp/calls/heap.h"
#include "cmd/mcp/http/request_record.h"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;

// How long a connection closed after an answer still takes what its client
// sends, unread, after the last bytes came: closing at once with bytes
// unread would reset the connection, and the client might lose the answer
// it was sent.
constexpr std::chrono::seconds kLinger{2};
// What one read takes at most: a header, or a slice of a body.
constexpr size_t kHeaderRead = 4 << 10;
constexpr size_t kBodyRead = 64 << 10;
// A read buffer that grew past this is given back once its request is
// done; what it holds past this counts in the memory budget.
constexpr size_t kKeepBuffer = 16 << 10;
// Bytes a client may send ahead of an answer it waits for, kept for its
// next requests; past them it is read no further until the answer.
constexpr size_t kPipelined = kMaxHeader + kBodyRead;
// A body must arrive at this rate at least, after its first second.
constexpr size_t kMinBodyRate = 64 << 10;  // bytes a second
constexpr std::chrono::seconds kBodyRateGrace{1};
// After this many connections closed since the last time, the heap's free
// memory goes back to the system.
constexpr size_t kClosedBurst = 256;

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

}  // namespace

template <typename F>
auto Session::guarded(F f) {
  return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
    try {
      f(self.get(), std::forward<decltype(args)>(args)...);
    } catch (...) {
      self->failed(std::current_exception());
    }
  };
}

template <typename T, typename Start, typename Then>
void Session::handOff(Start start, Then then) {
  struct Pending {
    std::mutex mu;
    bool returned = false;  // Guarded by mu. start() has returned.
    std::optional<T> now;   // Guarded by mu.
  };
  auto pending = std::make_shared<Pending>();
  start([pending, then, weak = weak_from_this(), weak_loop = loop_](T result) {
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      if (!pending->returned) {
        pending->now = std::move(result);
        return;
      }
    }
    // On whatever thread made it, handed straight to the connection's
    // loop: nothing may escape.
    try {
      const Loop loop = weak_loop.lock();
      std::shared_ptr<Session> self = weak.lock();
      if (!loop || !self) return;  // serving or the connection has ended
      net::post(
          *loop,
          self->guarded([then, result = std::move(result)](Session* s) mutable {
            (s->*then)(std::move(result));
          }));
    } catch (const std::exception& e) {
      logLine(std::string("HTTP: an answer was lost: ") + e.what());
    }
  });
  std::optional<T> now;
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->returned = true;
    now = std::move(pending->now);
  }
  if (now) (this->*then)(*std::move(now));
}

Session::Session(std::shared_ptr<Hub> hub, const Loop& loop, Endpoint* endpoint,
                 const HttpSettings* settings, tcp::socket socket)
    : hub_(std::move(hub)),
      loop_(loop),
      endpoint_(endpoint),
      metrics_(endpoint->metrics()),
      settings_(settings),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      charge_(&hub_->budget) {
  hub_->open_connections.fetch_add(1, std::memory_order_relaxed);
}

Session::~Session() {
  abandonCall();
  reader_.reset();
  hub_->open_connections.fetch_sub(1, std::memory_order_relaxed);
  // After a burst of connections their memory goes back.
  if (hub_->closed_since_release.fetch_add(1, std::memory_order_relaxed) + 1 >=
      kClosedBurst) {
    hub_->closed_since_release.store(0, std::memory_order_relaxed);
    releaseFreedMemory();
  }
  std::lock_guard<std::mutex> lock(hub_->mu);
  hub_->sessions.erase(this);
  if (hub_->draining && hub_->sessions.empty() && hub_->open && hub_->drained) {
    hub_->drained();
  }
}

void Session::start() {
  {
    std::lock_guard<std::mutex> lock(hub_->mu);
    hub_->sessions.emplace(this, weak_from_this());
  }
  net::dispatch(socket_.get_executor(),
                guarded([](Session* s) { s->waitRequest(); }));
}

void Session::drain() {
  net::dispatch(socket_.get_executor(), guarded([](Session* s) {
                  s->draining_ = true;
                  if (s->state_ == State::kIdle) s->close();
                }));
}

void Session::end() {
  net::dispatch(socket_.get_executor(),
                guarded([](Session* s) { s->close(); }));
}

// Something thrown while serving: a request not yet answered gets 503
// (out of memory) or 500, and the connection closes after it.
void Session::failed(const std::exception_ptr& e) noexcept {
  const bool can_answer = state_ == State::kReading ||
                          state_ == State::kChecking ||
                          state_ == State::kWaiting;
  try {
    bool memory = false;
    logLine("HTTP: error serving a request: " + describe(e, &memory));
    abandonCall();
    if (!can_answer) return close();
    HttpAnswer a = memory
                       ? plainAnswer(503, "503 Service Unavailable\n", true)
                       : plainAnswer(500, "500 Internal Server Error\n", true);
    if (memory) {
      a.headers.emplace_back("Retry-After", "1");
      a.body.facts.outcome = CallOutcome::kBusy;
    }
    send(std::move(a));
  } catch (...) {
    close();
  }
}

void Session::read() {
  if (reading_ || state_ == State::kClosed) return;
  const bool side = state_ == State::kChecking || state_ == State::kWaiting ||
                    state_ == State::kWriting;
  net::mutable_buffer into;
  if (side) {
    into = net::buffer(side_);
  } else {
    const size_t want = state_ == State::kLingering ||
                                (state_ == State::kReading && reading_body_)
                            ? kBodyRead
                            : kHeaderRead;
    into = buffer_.prepare(want);
  }
  reading_ = true;
  side_read_ = side;
  socket_.async_read_some(into, guarded([](Session* s, beast::error_code ec,
                                           size_t n) { s->onRead(ec, n); }));
}

void Session::onRead(beast::error_code ec, size_t n) {
  reading_ = false;
  if (side_read_) {
    if (n > 0 && state_ != State::kLingering && state_ != State::kClosed) {
      const auto room = buffer_.prepare(n);
      std::memcpy(room.data(), side_.data(), n);
      buffer_.commit(n);
    }
  } else {
    buffer_.commit(n);
  }
  if (buffer_.capacity() > kKeepBuffer) updateCharge();
  switch (state_) {
    case State::kIdle:
      if (ec) return close();
      return startRequest();
    case State::kReading:
      // The peer went or took too long: nothing to answer.
      if (ec) return close();
      return parse();
    case State::kChecking:
    case State::kWaiting:
      if (ec) return callerLeft();
      return watch();
    case State::kWriting:
      // The answer's write ends as it may; nothing more is read.
      if (ec) {
        peer_gone_ = true;
        return;
      }
      return watch();
    case State::kLingering:
      lingered_ += n;
      buffer_.clear();
      if (ec || lingered_ >= linger_limit_) return close();
      // Each read gives the client a little longer, within the body timeout.
      setDeadline(std::min(linger_ends_, steady_clock::now() + kLinger),
                  Expiry::kClose);
      return read();
    case State::kClosed:
      return;
  }
}

void Session::watch() {
  if (buffer_.size() < kPipelined) return read();
  // The client is far ahead: it is read again once it has its answer.
  kept_ = shared_from_this();
}

void Session::waitRequest() {
  state_ = State::kIdle;
  if (draining_ || peer_gone_) return close();
  if (buffer_.size() > 0) return startRequest();  // pipelined bytes
  expiresAfter(settings_->idle_timeout);
  read();
}

void Session::startRequest() {
  state_ = State::kReading;
  reading_body_ = false;
  began_ = steady_clock::now();
  note_ = {};
  caller_.reset();
  std::string().swap(backend_token_);
  is_mcp_ = false;
  reader_.emplace(settings_->max_body, &hub_->budget);
  expiresAfter(settings_->header_timeout);
  parse();
}

// Hands what was received to the reader and goes on as it says.
void Session::parse() {
  const auto data = buffer_.data();
  size_t used = 0;
  const RequestReader::Step step = reader_->read(
      std::string_view(static_cast<const char*>(data.data()), data.size()),
      &used);
  buffer_.consume(used);
  if (reading_body_) setBodyDeadline();
  switch (step) {
    case RequestReader::Step::kMore:
      return read();
    case RequestReader::Step::kHeader:
      return onHeader();
    case RequestReader::Step::kDone:
      return onBody();
    case RequestReader::Step::kRefused: {
      // The header's fields are there only once it is whole: a page of an
      // accepted origin may then read the refusal.
      HttpAnswer refusal = reader_->refusal();
      endpoint_->allowOrigin(reader_->request().base(), &refusal);
      return send(std::move(refusal));
    }
  }
}

void Session::onHeader() {
  const auto& header = reader_->request().base();
  keep_alive_ = reader_->keepAlive();
  version_ = header.version();
  verb_ = std::string(header.method_string());
  const std::string_view target(header.target().data(), header.target().size());
  is_mcp_ = target.substr(0, target.find('?')) == "/mcp";
  std::optional<HttpAnswer> early = endpoint_->answerHeader(
      header, reader_->chunked(), reader_->contentLength());
  if (early) return send(*std::move(early));
  // A caller's token is checked before its body is read.
  if (endpoint_->checksTokens()) return checkToken();
  acceptBody();
}

// The check has a deadline of its own: the connection waits without one,
// reading on to see the client leave.
void Session::checkToken() {
  state_ = State::kChecking;
  expiresNever();
  read();
  handOff<CheckOutcome>(
      [this](CheckDone done) {
        endpoint_->checkToken(reader_->request().base(), std::move(done));
      },
      &Session::onTokenChecked);
}

void Session::onTokenChecked(CheckOutcome outcome) {
  if (state_ != State::kChecking) return;  // closed meanwhile
  kept_.reset();
  state_ = State::kReading;
  if (outcome.kind != CheckOutcome::Kind::kValid)
    return send(endpoint_->tokenRefused(reader_->request().base(), outcome));
  caller_ = std::move(outcome.facts);
  backend_token_ = std::move(outcome.backend_token);
  note_.caller =
      forLog(!caller_->subject.empty() ? caller_->subject : caller_->client_id);
  acceptBody();
}

// The header passed: the body is read, within the budget.
void Session::acceptBody() {
  const auto& header = reader_->request().base();
  // Beyond the budget the body is not read at all.
  if (!reader_->startBody()) {
    HttpAnswer refusal = reader_->refusal();
    endpoint_->allowOrigin(header, &refusal);
    return send(std::move(refusal));
  }
  auto expect = header.find(http::field::expect);
  if (expect != header.end() &&
      beast::iequals(expect->value(), "100-continue")) {
    return sendContinue();
  }
  readBody();
}

void Session::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  expiresAfter(settings_->body_timeout);
  net::async_write(socket_, net::buffer(kContinue),
                   guarded([](Session* s, beast::error_code ec, size_t) {
                     if (s->state_ != State::kReading) return;
                     if (ec) return s->close();
                     s->readBody();
                   }));
}

void Session::readBody() {
  reading_body_ = true;
  body_began_ = steady_clock::now();
  parse();
}

void Session::onBody() {
  bytes_in_ = reader_->bodyBytes();
  reading_body_ = false;
  state_ = State::kWaiting;
  std::optional<HttpAnswer> now;
  handOff<AnswerParts>(
      [&](std::function<void(AnswerParts)> deliver) {
        auto make_call = [&](std::string token) {
          call_ =
              std::make_shared<HttpCall>(std::move(token), std::move(deliver));
          return call_;
        };
        now = endpoint_->answer(reader_->request(), make_call,
                                caller_ ? &*caller_ : nullptr, backend_token_,
                                &note_);
      },
      &Session::answerLater);
  if (state_ != State::kWaiting) return;  // answered at once
  // What the body became lives on in the call; the text is not needed.
  reader_->dropBody();
  if (now) {
    call_.reset();
    return send(*std::move(now));
  }
  // The call has its own deadline; the connection waits without one,
  // reading on to see the client leave.
  expiresNever();
  read();
}

void Session::answerLater(AnswerParts parts) {
  if (state_ != State::kWaiting || !call_) return;
  call_.reset();
  kept_.reset();
  send(endpoint_->answerFor(std::move(parts), note_));
}

void Session::callerLeft() { close(); }

void Session::send(HttpAnswer answer) {
  state_ = State::kWriting;
  kept_.reset();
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
  updateCharge();
  // Counted before it goes out: a client that has its answer finds it in
  // the metrics.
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
  // Reading on sees the client leave, and keeps what it sends ahead.
  if (!unread) read();
  net::async_write(
      socket_, buffers,
      guarded([close, unread](Session* s, beast::error_code ec, size_t) {
        if (s->state_ != State::kWriting) return;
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

// The request is answered: its memory and its place in the budget go, and
// a buffer that grew for it shrinks back before the connection idles.
void Session::endRequest() {
  const bool large =
      bytes_in_ >= kLargeMessage || out_.bodySize() >= kLargeMessage;
  const size_t declared = reader_ ? reader_->declaredBody() : 0;
  reader_.reset();
  // Moved out and destroyed: assigning an empty answer would keep the
  // strings' memory.
  { HttpAnswer done = std::exchange(out_, HttpAnswer{}); }
  std::string().swap(head_);
  shrinkBuffer();
  updateCharge();
  bytes_in_ = 0;
  linger_limit_ = declared;
  if (large) releaseFreedMemory();
}

// Closed after an answer while the client may still be sending: nothing
// more is sent, and what comes is taken unread while it keeps coming (up
// to the body the request declared, or as much as the largest body, within
// the body timeout), then the connection closes. An uploader refused
// before its body was read can send it whole and then read its answer.
void Session::linger() {
  if (state_ == State::kClosed) return;
  state_ = State::kLingering;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  lingered_ = 0;
  linger_limit_ =
      std::max(linger_limit_, settings_->max_body) + kMaxHeader + kBodyRead;
  if (!bufferBusy()) buffer_.clear();
  linger_ends_ =
      steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                settings_->body_timeout);
  setDeadline(std::min(linger_ends_, steady_clock::now() + kLinger),
              Expiry::kClose);
  read();
}

void Session::abandonCall() noexcept {
  if (!call_) return;
  try {
    endpoint_->abandon(*call_);
  } catch (...) {
    call_->abandon();
  }
  call_.reset();
}

void Session::close() noexcept {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  abandonCall();
  kept_.reset();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

void Session::updateCharge() {
  const size_t buffer =
      buffer_.capacity() > kKeepBuffer ? buffer_.capacity() - kKeepBuffer : 0;
  const size_t answer = head_.capacity() + out_.body.head.capacity() +
                        out_.body.body.capacity() + out_.body.tail.capacity();
  charge_.set(buffer + answer);
}

void Session::shrinkBuffer() {
  if (buffer_.capacity() <= kKeepBuffer || bufferBusy()) return;
  beast::flat_buffer small;
  if (const size_t n = buffer_.size(); n > 0) {
    small.commit(net::buffer_copy(small.prepare(n), buffer_.data()));
  }
  buffer_ = std::move(small);
}

// What the connection is waiting for (a request, its header, its body,
// the answer's write, the client's close) has until `timeout` from now;
// past it the connection closes, which ends whatever it was waiting for.
void Session::expiresAfter(std::chrono::nanoseconds timeout, Expiry expiry) {
  setDeadline(steady_clock::now() +
                  std::chrono::duration_cast<steady_clock::duration>(timeout),
              expiry);
}

// Nothing the connection waits for now has a deadline of its own.
void Session::expiresNever() { deadline_ = steady_clock::time_point::max(); }

void Session::setBodyDeadline() {
  const auto timeout =
      body_began_ + std::chrono::duration_cast<steady_clock::duration>(
                        settings_->body_timeout);
  const auto slow =
      body_began_ + kBodyRateGrace +
      std::chrono::microseconds(reader_->bodyBytes() * 1000000 / kMinBodyRate);
  if (slow < timeout) return setDeadline(slow, Expiry::kSlowBody);
  setDeadline(timeout, Expiry::kClose);
}

// One timer serves every deadline: it is armed when none is pending or the
// new deadline is earlier than it, and when it fires before the deadline
// (which moved later meanwhile) it is armed again for it. A deadline set
// for every read and write costs no timer operation.
void Session::setDeadline(steady_clock::time_point at, Expiry expiry) {
  deadline_ = at;
  expiry_ = expiry;
  if (timer_armed_ && timer_.expiry() <= at) return;
  armTimer(at);
}

void Session::armTimer(steady_clock::time_point at) {
  timer_armed_ = true;
  timer_.expires_at(at);  // a wait already pending ends, aborted
  timer_.async_wait(guarded([](Session* s, beast::error_code ec) {
    if (ec) return;  // set again or cancelled: not this wait's to act on
    s->timer_armed_ = false;
    if (s->state_ == State::kClosed) return;
    if (s->deadline_ == steady_clock::time_point::max()) return;
    if (steady_clock::now() < s->deadline_) return s->armTimer(s->deadline_);
    s->onDeadline();
  }));
}

void Session::onDeadline() {
  if (expiry_ == Expiry::kSlowBody && state_ == State::kReading) {
    expiresNever();
    return send(plainAnswer(
        408, "408 Request Timeout: the body arrives too slowly\n", true));
  }
  close();
}

}  // namespace halvoro::mcp
