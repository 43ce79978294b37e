/*
 * Runs the exporter against a real HTTP server on loopback, then checks sampling decisions on
 * their own. Each exporter test starts a Receiver, builds an Exporter from settingsFor(), queues
 * spans with add(), and calls shutdown() before it looks at counters, bodies or log lines, since
 * sending happens on the exporter's thread. The Receiver serves from its own thread too, so what
 * it shares with the test sits behind a mutex or is atomic. It is declared before the exporter,
 * and so outlives it.
 */
#include "cmd/mcp/trace/exporter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boost/asio/ip/tcp.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "cmd/mcp/trace/mcp_spans.h"
#include "cmd/mcp/trace/otlp.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"

namespace halvoro::mcp::trace {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A loopback OTLP receiver: `answer(n)` gives the status of the n-th POST
// (0: never answer). Keeps the bodies.
class Receiver {
 public:
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor. The backlog
  // takes connections once the acceptor is built, even before serve() reaches accept().
  explicit Receiver(std::function<int(int)> answer)
      : answer_(std::move(answer)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this] { serve(); }) {}
  ~Receiver() {
    // Set before the wake-up connection: serve() tests the flag right after accept(). In the other
    // order it could go on to read from `wake`, which sends nothing and stays open until after the
    // join, and both threads would wait forever.
    stopping_ = true;
    // A blocking accept() wakes for a connection, not for close().
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" +
           std::to_string(acceptor_.local_endpoint().port()) + "/v1/traces";
  }
  // Returns a copy, so the caller can inspect it while serve() goes on appending.
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  void serve() {
    // Without this list the socket would close at the end of its loop pass, and the client would
    // see a broken connection instead of silence.
    std::vector<tcp::socket> hung;  // kept open, never answered
    // Reads one request per connection. `n` counts accepted connections, so one whose read fails
    // uses up a number too.
    for (int n = 0; !stopping_; ++n) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      {
        // Stored before the answer goes out: a client that has its response can rely on the body
        // being in bodies() already.
        std::lock_guard<std::mutex> lock(mu_);
        bodies_.push_back(req.body());
      }
      const int status = answer_(n);
      if (status == 0) {
        hung.push_back(std::move(socket));
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(status),
                                            11};
      // One second, so the retry fits well inside the five seconds that the 503 test gives
      // shutdown().
      if (status == 503) res.set(http::field::retry_after, "1");
      // Sets Content-Length, here 0, so the client knows the response is complete without waiting
      // for the close.
      res.prepare_payload();
      http::write(socket, res, ec);
    }
  }

  std::function<int(int)> answer_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> bodies_;  // Guarded by mu_.
  // Declared last because members are built in declaration order: the thread enters serve() at
  // once and uses all of the members above.
  std::thread thread_;
};

// Small limits make the edges cheap to reach: a ninth waiting span overflows the queue, and fewer
// than four spans wait for the 20 ms delay or for shutdown(). `url` must parse, as the result is
// dereferenced directly.
TraceSettings settingsFor(const std::string& url) {
  TraceSettings s;
  s.endpoint = *ParseEndpoint(url);
  s.delay = std::chrono::milliseconds(20);
  s.timeout = std::chrono::milliseconds(2000);
  s.queue = 8;
  s.batch = 4;
  s.headers = {{"x-api-key", "k"}};
  return s;
}

// The length-delimited field `number` of `set`, decoded again.
const google::protobuf::UnknownFieldSet* child(
    const google::protobuf::UnknownFieldSet& set, int number,
    google::protobuf::UnknownFieldSet* storage) {
  // The first match that parses wins; nullptr means there was none. The result points at
  // `storage`, which must be a different object from `set` because parsing overwrites it.
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    if (f.number() == number &&
        f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED &&
        storage->ParseFromString(f.length_delimited())) {
      return storage;
    }
  }
  return nullptr;
}

TEST(ExporterTest, RetriesA503AndSendsProtobufThatDecodes) {
  Receiver receiver([](int n) { return n == 0 ? 503 : 200; });
  std::vector<std::string> lines;
  std::mutex lines_mu;
  auto exporter = Exporter::Create(settingsFor(receiver.url()),
                                   {.resource = {{"service.name", "test"}},
                                    .scope_name = "s",
                                    .scope_version = "1"},
                                   "", [&](std::string_view l) {
                                     std::lock_guard<std::mutex> lock(lines_mu);
                                     lines.emplace_back(l);
                                   });
  ASSERT_TRUE(exporter.ok()) << exporter.status();
  Tracer tracer(Sampler::kAlwaysOn, 1, nullptr);
  std::unique_ptr<Span> server = StartRequestSpan(
      tracer, {.method = "tools/call", .tool = "task_get", .id = "\"a\""}, {});
  std::unique_ptr<Span> client = StartBackendSpan(
      tracer, server->context(), "TaskService/GetTask", "dns:///h:9");
  client->data.end_ns = server->data.start_ns + 1;
  (*exporter)->add(client->data);
  server->data.end_ns = server->data.start_ns + 2;
  (*exporter)->add(server->data);
  // True means the thread has ended, which is why `lines` can be read below without its mutex.
  EXPECT_TRUE((*exporter)->shutdown(Clock::now() + std::chrono::seconds(5)));
  // Counts spans, not requests: two POSTs carried the same two spans, and the 503 adds to neither
  // counter.
  EXPECT_EQ((*exporter)->exported(), 2u);
  EXPECT_EQ((*exporter)->dropped(), 0u);

  const std::vector<std::string> bodies = receiver.bodies();
  ASSERT_EQ(bodies.size(), 2u);  // the 503 and its retry
  EXPECT_EQ(bodies[0], bodies[1]);
  google::protobuf::UnknownFieldSet request, rs, ss, span;
  ASSERT_TRUE(request.ParseFromString(bodies[1]));
  // The path follows the OTLP field numbers: resource_spans is 1 in the request, scope_spans 2
  // below it, spans 2 below that, and a span's name 5.
  const auto* resource_spans = child(request, 1, &rs);
  ASSERT_NE(resource_spans, nullptr);
  const auto* scope_spans = child(*resource_spans, 2, &ss);
  ASSERT_NE(scope_spans, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < scope_spans->field_count(); ++i) {
    if (scope_spans->field(i).number() != 2) continue;
    ASSERT_TRUE(span.ParseFromString(scope_spans->field(i).length_delimited()));
    for (int j = 0; j < span.field_count(); ++j) {
      if (span.field(j).number() == 5)
        names.push_back(span.field(j).length_delimited());
    }
  }
  // Queue order, so the client span that was added first comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"halvoro.v1.TaskService/GetTask",
                                             "tools/call task_get"}));
  EXPECT_TRUE(lines.empty());  // a retry that succeeds is no failure
}

TEST(ExporterTest, AReceiverThatHangsCostsNoMoreThanTheQueue) {
  Receiver receiver([](int) { return 0; });
  std::vector<std::string> lines;
  std::mutex lines_mu;
  auto exporter = Exporter::Create(settingsFor(receiver.url()), {}, "",
                                   [&](std::string_view l) {
                                     std::lock_guard<std::mutex> lock(lines_mu);
                                     lines.emplace_back(l);
                                   });
  ASSERT_TRUE(exporter.ok());
  SpanData span;
  span.setName({"x"});
  const auto started = Clock::now();
  for (int i = 0; i < 1000; ++i) (*exporter)->add(span);
  // Far below the 2 s send timeout, so a single add() that waited for the receiver would fail
  // this.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
  // One queue's worth taken for sending at most, the queue full behind it.
  EXPECT_GE((*exporter)->dropped(), 1000u - 2 * 8);
  (*exporter)->shutdown(Clock::now() + std::chrono::milliseconds(300));
  // The 300 ms deadline has to cut the send short.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  // Nothing was ever answered, so spans queued or in flight at the deadline count as dropped too.
  EXPECT_EQ((*exporter)->dropped(), 1000u);
  // Needed here: shutdown() may have returned with the thread still busy, and that thread may
  // still log.
  std::lock_guard<std::mutex> lock(lines_mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Trace queue full"), std::string::npos) << lines[0];
  // Each kind of drop is said once.
  EXPECT_LE(lines.size(), 2u);
}

// What goes through the queue comes out as the spans' own encoding, in
// both forms: long texts, a trace state and a link included.
TEST(ExporterTest, SendsEachSpanAsItWasQueued) {
  Tracer tracer(Sampler::kAlwaysOn, 1, nullptr);
  // 402 bytes with the quotes. Protobuf length prefixes above 127 take more than one byte, which
  // short texts would not exercise.
  const std::string long_id = "\"" + std::string(400, 'i') + "\"";
  std::unique_ptr<Span> server = StartRequestSpan(
      tracer,
      {.method = "tools/call",
       .tool = "task_get",
       .id = long_id,
       .meta_traceparent =
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
       .meta_tracestate = "vendor=a"},
      {.transport = Transport::kTcp,
       .traceparent = "00-11111111111111111111111111111111-2222222222222222-01",
       .tracestate = "other=b",
       .http_version = "1.1"});
  // The two traceparents name different traces; this makes sure the link really is part of what
  // gets compared.
  ASSERT_TRUE(server->data.link.has_value());
  std::unique_ptr<Span> backend =
      StartBackendSpan(tracer, server->context(), "TaskService/GetTask", "h:9");
  backend->add(Key::kRpcGrpcStatusCode, int64_t{14});
  backend->data.error = true;
  const std::vector<SpanData> spans = {server->data, backend->data};
  const Reporter reporter{.resource = {{"service.name", "svc"}},
                          .scope_name = "s",
                          .scope_version = "1"};
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "http/json" : "http/protobuf");
    // A fresh receiver and exporter for each form, so the single body expected below belongs to
    // this pass alone.
    Receiver receiver([](int) { return 200; });
    TraceSettings settings = settingsFor(receiver.url());
    settings.json = json;
    auto exporter =
        Exporter::Create(settings, reporter, "", [](std::string_view) {});
    ASSERT_TRUE(exporter.ok());
    for (const SpanData& s : spans) (*exporter)->add(s);
    EXPECT_TRUE((*exporter)->shutdown(Clock::now() + std::chrono::seconds(5)));
    const std::vector<std::string> bodies = receiver.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // Compares whole bodies byte for byte, so span order, attribute order and the reporter's
    // fields all count.
    EXPECT_EQ(bodies[0], json ? EncodeJson(reporter, spans)
                              : EncodeProtobuf(reporter, spans));
  }
}

TEST(SamplerTest, FollowsTheParentAndTheRatio) {
  SpanContext sampled, unsampled;
  sampled.trace_id[0] = unsampled.trace_id[0] = 1;
  sampled.span_id[0] = unsampled.span_id[0] = 1;
  sampled.flags = 1;
  // With a ratio of 0 a recorded span can only be due to its parent's sampled flag; without a
  // parent nothing is kept.
  Tracer parent_ratio(Sampler::kParentRatio, 0.0, nullptr);
  EXPECT_TRUE(
      parent_ratio.start("a", SpanKind::kServer, &sampled, true)->recording);
  EXPECT_FALSE(
      parent_ratio.start("a", SpanKind::kServer, &unsampled, true)->recording);
  EXPECT_FALSE(
      parent_ratio.start("a", SpanKind::kServer, nullptr, false)->recording);
  Tracer always_on(Sampler::kAlwaysOn, 1, nullptr);
  EXPECT_TRUE(
      always_on.start("a", SpanKind::kServer, &unsampled, true)->recording);
  Tracer half(Sampler::kRatio, 0.5, nullptr);
  int kept = 0;
  for (int i = 0; i < 2000; ++i)
    kept += half.start("a", SpanKind::kServer, nullptr, false)->recording;
  // About 1000 of 2000 are expected. For independent draws the standard deviation is about 22, so
  // a margin of 200 leaves chance failures out of the question.
  EXPECT_GT(kept, 800);
  EXPECT_LT(kept, 1200);
  // An unsampled span still carries its context on, with the flag clear.
  std::unique_ptr<Span> child =
      parent_ratio.start("a", SpanKind::kClient, &unsampled, false);
  EXPECT_EQ(child->context().trace_id, unsampled.trace_id);
  EXPECT_FALSE(child->context().sampled());
}

}  // namespace
}  // namespace halvoro::mcp::trace
