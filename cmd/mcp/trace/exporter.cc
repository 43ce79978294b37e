#include "cmd/mcp/trace/exporter.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include "boost/asio/as_tuple.hpp"
#include "boost/asio/co_spawn.hpp"
#include "boost/asio/detached.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/asio/use_awaitable.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "boost/beast/ssl.hpp"

namespace halvoro::mcp::trace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A POST whose body is a batch's buffer, sent where it lies.
using Request = http::request<http::span_body<const char>>;
constexpr int kMaxAttempts = 5;
constexpr std::chrono::milliseconds kFirstPause{1000}, kLongestPause{30000};

// What one POST gave.
struct Reply {
  int status = 0;  // 0: no answer
  std::chrono::milliseconds retry_after{0};
  std::string error = {};
  bool keep_alive = false;  // the connection may carry the next one
};

bool retryable(const Reply& r) {
  return r.status == 0 || r.status == 429 || r.status == 502 ||
         r.status == 503 || r.status == 504;
}

std::chrono::milliseconds retryAfter(std::string_view v) {
  int seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size() || seconds <= 0)
    return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds),
                                             std::chrono::seconds(60));
}

template <typename Stream>
asio::awaitable<void> roundTrip(Stream& stream, const Request& req,
                                Reply* reply) {
  auto [werr, written] = co_await http::async_write(stream, req, kTuple);
  if (werr) {
    reply->error = "sending: " + werr.message();
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 10);
  auto [rerr, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rerr) {
    reply->error = "reading the answer: " + rerr.message();
    co_return;
  }
  reply->status = static_cast<int>(parser.get().result_int());
  reply->retry_after = retryAfter(parser.get()[http::field::retry_after]);
  reply->keep_alive = parser.get().keep_alive() && buffer.size() == 0;
}

// A batch's buffer is kept for the next one unless a span with long texts
// (a long request id) made it grow past this.
constexpr size_t kKeptBatchBytes = 1 << 20;

// A span as it waits in the queue: this fixed part, then its attributes
// and texts as they lie in its record. Copying them is all that a call's
// thread does; the exporter's encodes them for the receiver.
struct Packed {
  TraceId trace_id = {};
  SpanId span_id = {};
  SpanId parent = {};
  TraceId link_trace_id = {};
  SpanId link_span_id = {};
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  SpanData::Text name_text = {};
  uint32_t text_used = 0;
  uint32_t spill = 0;
  uint32_t trace_state = 0;
  uint32_t link_trace_state = 0;
  uint8_t flags = 0;
  uint8_t link_flags = 0;
  uint8_t attribute_count = 0;
  SpanKind kind = SpanKind::kInternal;
  bool has_parent = false;
  bool parent_remote = false;
  bool error = false;
  bool has_link = false;
};

char* put(char* at, const void* bytes, size_t n) {
  if (n > 0) std::memcpy(at, bytes, n);
  return at + n;
}
const char* take(const char* at, void* bytes, size_t n) {
  if (n > 0) std::memcpy(bytes, at, n);
  return at + n;
}

void pack(const SpanData& s, SpanBuffer* out) {
  const std::string_view link_state =
      s.link ? std::string_view(s.link->trace_state) : std::string_view();
  const Packed p{
      .trace_id = s.context.trace_id,
      .span_id = s.context.span_id,
      .parent = s.parent.value_or(SpanId{}),
      .link_trace_id = s.link ? s.link->trace_id : TraceId{},
      .link_span_id = s.link ? s.link->span_id : SpanId{},
      .start_ns = s.start_ns,
      .end_ns = s.end_ns,
      .name_text = s.name_text,
      .text_used = s.text_used,
      .spill = static_cast<uint32_t>(s.spill.size()),
      .trace_state = static_cast<uint32_t>(s.context.trace_state.size()),
      .link_trace_state = static_cast<uint32_t>(link_state.size()),
      .flags = s.context.flags,
      .link_flags = s.link ? s.link->flags : uint8_t{0},
      .attribute_count = s.attribute_count,
      .kind = s.kind,
      .has_parent = s.parent.has_value(),
      .parent_remote = s.parent_remote,
      .error = s.error,
      .has_link = s.link.has_value(),
  };
  const size_t attributes = p.attribute_count * sizeof(SpanData::Attribute);
  const size_t n = sizeof p + attributes + p.text_used + p.spill +
                   p.trace_state + p.link_trace_state;
  char* at = out->room(n);
  at = put(at, &p, sizeof p);
  at = put(at, s.attribute_slots.data(), attributes);
  at = put(at, s.text_bytes.data(), p.text_used);
  at = put(at, s.spill.data(), p.spill);
  at = put(at, s.context.trace_state.data(), p.trace_state);
  put(at, link_state.data(), link_state.size());
  out->used += n;
}

// Reads back into *s the span pack() wrote at `at`; gives where the next
// one starts.
const char* unpack(const char* at, SpanData* s) {
  Packed p;
  at = take(at, &p, sizeof p);
  s->context.trace_id = p.trace_id;
  s->context.span_id = p.span_id;
  s->context.flags = p.flags;
  s->parent = p.has_parent ? std::optional<SpanId>(p.parent) : std::nullopt;
  s->parent_remote = p.parent_remote;
  s->error = p.error;
  s->kind = p.kind;
  s->name_text = p.name_text;
  s->start_ns = p.start_ns;
  s->end_ns = p.end_ns;
  s->attribute_count = p.attribute_count;
  at = take(at, s->attribute_slots.data(),
            p.attribute_count * sizeof(SpanData::Attribute));
  s->text_used = p.text_used;
  at = take(at, s->text_bytes.data(), p.text_used);
  s->spill.assign(at, p.spill);
  at += p.spill;
  s->context.trace_state.assign(at, p.trace_state);
  at += p.trace_state;
  if (p.has_link) {
    SpanContext& link = s->link.emplace();
    link.trace_id = p.link_trace_id;
    link.span_id = p.link_span_id;
    link.flags = p.link_flags;
    link.trace_state.assign(at, p.link_trace_state);
  } else {
    s->link.reset();
  }
  return at + p.link_trace_state;
}

}  // namespace

// Queued spans, as pack() wrote them.
struct Batch {
  SpanBuffer buffer = {};
  size_t spans = 0;
};

struct Exporter::State {
  State(const TraceSettings& s, Reporter r, Log l)
      : settings(s),
        reporter(std::move(r)),
        encoding(reporter, s.json),
        headroom(encoding.longestHead()),
        log(std::move(l)) {}

  void run();
  void send(Batch& batch);
  Request request(std::span<const char> body) const;
  Reply post(const Request& req, Clock::time_point deadline);
  asio::awaitable<void> exchange(const Request& req, Clock::time_point deadline,
                                 Reply* reply);
  asio::awaitable<void> exchangePlain(const Request& req,
                                      Clock::time_point deadline, Reply* reply);
  void keep(beast::tcp_stream* stream, const Reply& reply);
  void failed(size_t spans, const Reply& reply);
  void queue(const SpanData& span);  // REQUIRES: mu held, room in the queue
  void recycle(Batch* batch);        // REQUIRES: mu held

  const TraceSettings settings;
  const Reporter reporter;
  const Encoding encoding;
  const size_t headroom;  // room for Encoding::head() before the spans
  // What a batch is sent as, and a span read back from it on the way.
  // Exporter thread only.
  SpanBuffer wire;
  SpanData unpacked;
  const Log log;
  std::optional<asio::ssl::context> tls;  // an https receiver's
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> exported{0};
  std::atomic<bool> told_full{false};
  bool told_failing = false;  // exporter thread only
  // The receiver's addresses, looked up once and again after a failed
  // connect, and an http connection it left open for the next batch.
  // Exporter thread only.
  asio::ip::tcp::resolver::results_type addresses;
  std::optional<asio::ip::tcp::socket::native_handle_type> idle;
  std::optional<asio::ip::tcp> idle_protocol;
  // Where exports run; made again when one is left unfinished.
  std::optional<asio::io_context> ioc;  // exporter thread only

  std::mutex mu;
  std::condition_variable cv;
  // The queue: whole batches waiting to be sent, oldest first, and the one
  // being filled. Their buffers go back to `spare` once sent, so that
  // queueing a span writes into memory already there.
  std::vector<Batch> full;         // Guarded by mu.
  Batch filling;                   // Guarded by mu.
  std::vector<std::string> spare;  // Guarded by mu.
  size_t queued = 0;               // spans in full and filling. Guarded by mu.
  bool stopping = false;           // Guarded by mu.
  Clock::time_point stop_by = {};  // Guarded by mu.
  bool finished = false;           // Guarded by mu.
};

absl::StatusOr<std::unique_ptr<Exporter>> Exporter::Create(
    const TraceSettings& settings, Reporter reporter,
    const std::string& ca_file, Log log) {
  auto state =
      std::make_shared<State>(settings, std::move(reporter), std::move(log));
  // TLS is set up only for an https receiver: the system's store of
  // roots alone takes a good part of a second to load.
  if (settings.endpoint.tls) {
    asio::ssl::context& tls =
        state->tls.emplace(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    if (ca_file.empty()) {
      tls.set_default_verify_paths(ec);
    } else {
      tls.load_verify_file(ca_file, ec);
    }
    if (ec) {
      return absl::InvalidArgumentError(
          "trust roots " +
          (ca_file.empty() ? "of the system" : "\"" + ca_file + "\"") + ": " +
          ec.message());
    }
  }
  // No allocation for the lists while serving: the queue holds at most
  // this many batches, and as many buffers come back.
  const size_t batches = settings.queue / settings.batch + 2;
  state->full.reserve(batches);
  state->spare.reserve(batches + 1);
  return std::unique_ptr<Exporter>(new Exporter(std::move(state)));
}

Exporter::Exporter(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_([s = state_] { s->run(); }) {}

Exporter::~Exporter() { shutdown(Clock::now()); }

uint64_t Exporter::dropped() const { return state_->dropped.load(); }
uint64_t Exporter::exported() const { return state_->exported.load(); }

void Exporter::add(const SpanData& span) {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.stopping && s.queued < s.settings.queue) {
      s.queue(span);
      // The thread wakes once a batch is whole, not for every span.
      if (s.filling.spans == s.settings.batch) {
        s.full.push_back(std::move(s.filling));
        s.filling = Batch();
        lock.unlock();
        s.cv.notify_one();
      }
      return;
    }
  }
  s.dropped.fetch_add(1, std::memory_order_relaxed);
  if (!s.told_full.exchange(true)) {
    s.log("Trace queue full (" + std::to_string(s.settings.queue) +
          " spans): spans are dropped while the receiver falls behind "
          "(counted in halvoro_mcp_trace_spans_dropped_total)");
  }
}

void Exporter::State::queue(const SpanData& span) {
  SpanBuffer& buffer = filling.buffer;
  if (filling.spans == 0 && !spare.empty() &&
      spare.back().size() > buffer.bytes.size()) {
    buffer.bytes = std::move(spare.back());
    spare.pop_back();
  }
  pack(span, &buffer);
  ++filling.spans;
  ++queued;
}

void Exporter::State::recycle(Batch* batch) {
  if (batch->buffer.bytes.size() <= kKeptBatchBytes &&
      spare.size() < spare.capacity()) {
    spare.push_back(std::move(batch->buffer.bytes));
  }
  *batch = Batch();
}

bool Exporter::shutdown(Clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    s.stop_by = deadline;
    s.cv.notify_all();
  }
  // A little past the deadline, for the thread to see it and let go.
  const bool done = s.cv.wait_until(
      lock, std::max(deadline, s.stop_by) + std::chrono::milliseconds(100),
      [&] { return s.finished; });
  lock.unlock();
  if (!thread_.joinable()) return done;
  if (done) {
    thread_.join();
  } else {
    thread_.detach();  // it holds what it uses, and ends on its own
  }
  return done;
}

void Exporter::State::run() {
  ioc.emplace();
  std::unique_lock<std::mutex> lock(mu);
  Clock::time_point next = Clock::now() + settings.delay;
  for (;;) {
    cv.wait_until(lock, next, [&] { return stopping || !full.empty(); });
    const Clock::time_point now = Clock::now();
    if (stopping && now >= stop_by) {
      dropped.fetch_add(queued, std::memory_order_relaxed);
      queued = 0;
      for (Batch& b : full) recycle(&b);
      full.clear();
      recycle(&filling);
    }
    // A batch that is not whole goes when the delay is up, or at the end.
    if (full.empty() && filling.spans > 0 && (stopping || now >= next)) {
      full.push_back(std::move(filling));
      filling = Batch();
    }
    if (full.empty()) {
      if (stopping) break;
      if (now >= next) next = now + settings.delay;
      continue;
    }
    Batch batch = std::move(full.front());
    full.erase(full.begin());
    queued -= batch.spans;
    lock.unlock();
    send(batch);
    lock.lock();
    recycle(&batch);
    if (full.empty()) next = Clock::now() + settings.delay;
  }
  if (idle) ::close(*idle);
  idle.reset();
  ioc.reset();
  finished = true;
  cv.notify_all();
}

void Exporter::State::send(Batch& batch) {
  // The head goes in the room left before the spans.
  if (wire.bytes.size() > kKeptBatchBytes) wire = SpanBuffer();
  wire.used = 0;
  wire.room(headroom);
  wire.used = headroom;
  const char* at = batch.buffer.bytes.data();
  for (size_t i = 0; i < batch.spans; ++i) {
    at = unpack(at, &unpacked);
    encoding.appendSpan(unpacked, i == 0, &wire);
  }
  // The head goes in the room left before the spans.
  const std::string head = encoding.head(wire.used - headroom);
  const size_t start = headroom - head.size();
  std::memcpy(wire.bytes.data() + start, head.data(), head.size());
  wire.append(encoding.tail());
  const Request req = request(
      std::span<const char>(wire.bytes.data() + start, wire.used - start));
  const size_t spans = batch.spans;
  std::chrono::milliseconds pause = kFirstPause;
  thread_local std::minstd_rand jitter(std::random_device{}());
  Reply reply;
  for (int attempt = 1;; ++attempt) {
    Clock::time_point deadline = Clock::now() + settings.timeout;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) deadline = std::min(deadline, stop_by);
    }
    reply = post(req, deadline);
    if (reply.status >= 200 && reply.status < 300) {
      exported.fetch_add(spans, std::memory_order_relaxed);
      if (told_failing) {
        told_failing = false;
        log("Trace export to " + settings.endpoint.host + ":" +
            settings.endpoint.port + " works again");
      }
      return;
    }
    if (!retryable(reply) || attempt == kMaxAttempts) break;
    std::chrono::milliseconds wait = reply.retry_after;
    if (wait.count() == 0) {
      // Half to all of the pause, so that many copies do not retry at once.
      wait = pause / 2 +
             std::chrono::milliseconds(jitter() % (pause.count() / 2 + 1));
      pause = std::min(pause * 2, kLongestPause);
    }
    std::unique_lock<std::mutex> lock(mu);
    const Clock::time_point until = Clock::now() + wait;
    // At shutdown a pause never runs past the deadline.
    if (cv.wait_until(lock, until, [&] { return stopping; }) &&
        Clock::now() + wait > stop_by) {
      break;
    }
  }
  failed(spans, reply);
}

void Exporter::State::failed(size_t spans, const Reply& reply) {
  dropped.fetch_add(spans, std::memory_order_relaxed);
  if (told_failing) return;
  told_failing = true;
  std::string why = reply.status != 0
                        ? "HTTP status " + std::to_string(reply.status)
                        : reply.error;
  log("Trace export to " + settings.endpoint.host + ":" +
      settings.endpoint.port + " failed: " + why +
      "; its spans are dropped (counted in "
      "halvoro_mcp_trace_spans_dropped_total)");
}

Request Exporter::State::request(std::span<const char> body) const {
  Request req{http::verb::post, settings.endpoint.target, 11};
  const bool v6 = settings.endpoint.host.find(':') != std::string::npos;
  req.set(http::field::host,
          (v6 ? "[" + settings.endpoint.host + "]" : settings.endpoint.host) +
              ":" + settings.endpoint.port);
  req.set(http::field::user_agent,
          reporter.scope_name + "/" + reporter.scope_version);
  req.set(http::field::content_type,
          settings.json ? "application/json" : "application/x-protobuf");
  for (const auto& [key, value] : settings.headers) req.set(key, value);
  req.body() = beast::span<const char>(body.data(), body.size());
  req.prepare_payload();
  return req;
}

Reply Exporter::State::post(const Request& req, Clock::time_point deadline) {
  Reply reply;
  if (Clock::now() >= deadline) {
    reply.error = "no time left";
    return reply;
  }
  ioc->restart();
  asio::co_spawn(*ioc, exchange(req, deadline, &reply), asio::detached);
  // In slices, so that a shutdown cuts an exchange short at its deadline.
  while (!ioc->stopped() && Clock::now() < deadline) {
    ioc->run_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mu);
    if (stopping && Clock::now() >= stop_by) break;
  }
  // Whatever is still under way goes with the context.
  if (!ioc->stopped()) ioc.emplace();
  if (reply.status == 0 && reply.error.empty()) reply.error = "timed out";
  return reply;
}

asio::awaitable<void> Exporter::State::exchange(const Request& req,
                                                Clock::time_point deadline,
                                                Reply* reply) {
  auto executor = co_await asio::this_coro::executor;
  if (addresses.empty()) {
    asio::ip::tcp::resolver resolver(executor);
    auto [rerr, found] = co_await resolver.async_resolve(
        settings.endpoint.host, settings.endpoint.port, kTuple);
    if (rerr) {
      reply->error =
          "looking up " + settings.endpoint.host + ": " + rerr.message();
      co_return;
    }
    addresses = std::move(found);
  }
  if (!settings.endpoint.tls) {
    co_await exchangePlain(req, deadline, reply);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
  beast::get_lowest_layer(stream).expires_at(deadline);
  // A name goes in SNI; an address literal does not.
  boost::system::error_code not_address;
  asio::ip::make_address(settings.endpoint.host, not_address);
  if (not_address) {
    SSL_set_tlsext_host_name(stream.native_handle(),
                             settings.endpoint.host.c_str());
  }
  stream.set_verify_callback(
      asio::ssl::host_name_verification(settings.endpoint.host));
  auto [cerr, peer] =
      co_await beast::get_lowest_layer(stream).async_connect(addresses, kTuple);
  if (cerr) {
    addresses = {};  // looked up again next time
    reply->error = "connecting: " + cerr.message();
    co_return;
  }
  auto [herr] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (herr) {
    reply->error = "TLS handshake: " + herr.message();
    co_return;
  }
  co_await roundTrip(stream, req, reply);
}

asio::awaitable<void> Exporter::State::exchangePlain(const Request& req,
                                                     Clock::time_point deadline,
                                                     Reply* reply) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  if (idle) {
    // The connection the last batch left open, unless the receiver has
    // closed it since: then the batch goes on a new one.
    boost::system::error_code ec;
    stream.socket().assign(*idle_protocol, *idle, ec);
    if (ec) ::close(*idle);
    idle.reset();
    if (!ec) {
      co_await roundTrip(stream, req, reply);
      if (reply->status != 0) {
        keep(&stream, *reply);
        co_return;
      }
      *reply = Reply();
      stream.close();
    }
  }
  auto [cerr, peer] = co_await stream.async_connect(addresses, kTuple);
  if (cerr) {
    addresses = {};  // looked up again next time
    reply->error = "connecting: " + cerr.message();
    co_return;
  }
  co_await roundTrip(stream, req, reply);
  keep(&stream, *reply);
}

void Exporter::State::keep(beast::tcp_stream* stream, const Reply& reply) {
  if (!reply.keep_alive) return;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint local = stream->socket().local_endpoint(ec);
  if (ec) return;
  asio::ip::tcp::socket socket = stream->release_socket();
  const asio::ip::tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) return;
  idle = fd;
  idle_protocol = local.protocol();
}

}  // namespace halvoro::mcp::trace
