// The program serving MCP over HTTP against clients that mean harm: no
// request ends the process or reaches another caller, a request whose
// framing is broken closes its connection with nothing behind it served,
// request bodies stay within their memory budget and give their memory
// back, and running out of descriptors or memory is answered and survived.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "tests/http_client.h"

namespace halvoro::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kStatus[] = "AdminService/GetSystemStatus";

// Under the sanitizers resident memory says little (their allocators keep
// freed memory in quarantine, their shadow takes more) and address space
// cannot be limited.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// A POST /mcp header with `extra` lines, a token and no framing of its own.
std::string head(const std::string& extra) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/json\r\nAccept: application/json\r\n"
         "Authorization: Bearer x\r\n" +
         extra + "\r\n";
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + std::string("\r\n") + data + "\r\n";
}

std::string chunked(const std::string& rest) {
  return head("Transfer-Encoding: chunked\r\n") + rest;
}

long openFiles(pid_t pid) {
  long n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 2;
}

// Lowers the soft limit `resource` of process `pid` to `soft`; gives the
// limits it had, for restoreLimit().
rlimit lowerLimit(pid_t pid, __rlimit_resource resource, rlim_t soft) {
  rlimit before{};
  EXPECT_EQ(::prlimit(pid, resource, nullptr, &before), 0);
  const rlimit lowered{soft, before.rlim_max};
  EXPECT_EQ(::prlimit(pid, resource, &lowered, nullptr), 0);
  return before;
}

void restoreLimit(pid_t pid, __rlimit_resource resource, const rlimit& limit) {
  EXPECT_EQ(::prlimit(pid, resource, &limit, nullptr), 0);
}

class HttpHostileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
  }

  HttpServerProcess start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-insecure", "-addr", backend_->address()});
    return startHttpServer(std::move(args));
  }

  // Answers one call on `warm`, then gives the program's idle resident size
  // and makes it the peak from now on.
  static long warmUp(const HttpServerProcess& s, HttpConnection& warm) {
    EXPECT_EQ(warm.post(call(1, "status"), {bearer("t")}).status, 200);
    s.process->resetPeak();
    return s.process->residentKiB();
  }

  std::unique_ptr<devbackend::Backend> backend_;
};

// Each hostile request on a connection of its own, with a normal request
// right behind it in the same write: the hostile one gets its status, a
// connection whose framing broke closes with nothing behind it served, and
// a caller on another connection is answered throughout.
TEST_F(HttpHostileTest, HostileRequestsReachNoOtherCaller) {
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection bystander(s.port);
  ASSERT_EQ(bystander.post(call(1, "status"), {bearer("bystander")}).status,
            200);

  std::string many_fields;
  for (int i = 0; i < 20; ++i)
    many_fields +=
        "X-T" + std::to_string(i) + ": " + std::string(1024, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"a trailer field of 70000 bytes",
       chunked(chunk(kPing) + "0\r\nX-T: " + std::string(70000, 'a') +
               "\r\n\r\n"),
       431, true},
      {"a trailer of 20 KiB",
       chunked(chunk(kPing) + "0\r\n" + many_fields + "\r\n"), 431, true},
      {"a chunk extension of 1 MiB",
       chunked("2;e=" + std::string(1 << 20, 'e') + "\r\n{}\r\n0\r\n\r\n"), 400,
       true},
      {"a chunk size padded with 64 KiB of zeros",
       chunked(std::string(64 << 10, '0') + chunk(kPing) + "0\r\n\r\n"), 400,
       true},
      {"chunked, identity",
       head("Transfer-Encoding: chunked, identity\r\n") + chunk(kPing) +
           "0\r\n\r\n",
       400, true},
      {"xchunked", head("Transfer-Encoding: xchunked\r\n") + "0\r\n\r\n", 400,
       true},
      {"gzip, chunked",
       head("Transfer-Encoding: gzip, chunked\r\n") + chunk(kPing) +
           "0\r\n\r\n",
       501, true},
      {"a length beside chunked",
       head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n",
       400, true},
      {"no length", head(""), 411, true},
      {"two tokens",
       head("Authorization: Bearer y\r\nContent-Length: " +
            std::to_string(kPing.size()) + "\r\n") +
           kPing,
       400, true},
      {"a header over 8 KiB", head("X-P: " + std::string(9000, 'p') + "\r\n"),
       431, true},
      {"a trailer that fits", chunked(chunk(kPing) + "0\r\nX-T: fine\r\n\r\n"),
       200, false},
      {"a chunk extension that fits",
       chunked(chunk(kPing).insert(2, ";e=1") + "0\r\n\r\n"), 200, false},
  };
  // What comes behind a request whose framing broke: never served.
  const std::string behind = postText(call(9, "status"), {bearer("behind")});
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection hostile(s.port);
    hostile.sendRaw(c.bytes + behind);
    HttpReply r = hostile.read(milliseconds(10000));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.closes) {
      EXPECT_EQ(r.header("connection"), "close");
      std::string rest;
      EXPECT_TRUE(hostile.closedByPeer(milliseconds(5000), &rest));
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_EQ(r.json()["id"], 1);
      EXPECT_EQ(hostile.read().status, 200);  // the request behind it
    }
    EXPECT_EQ(
        bystander.post(call(++id, "status"), {bearer("bystander")}).status,
        200);
  }
  int behind_served = 0;
  for (const devbackend::Call& c : backend_->CallsTo(kStatus))
    behind_served += c.Header("authorization") == "Bearer behind";
  EXPECT_EQ(behind_served, 2);  // behind the two requests kept alive
  EXPECT_EQ(HttpConnection(s.port).get("/healthz").status, 200);
  EXPECT_EQ(s.process->stderrText().find("terminate"), std::string::npos);
}

// A request that finds the heap exhausted is answered 503 and closed; once
// memory is there again, serving goes on. (A body of 40 MB takes memory
// the system must map anew, which the limit set here refuses.)
TEST_F(HttpHostileTest, RunningOutOfMemoryEndsOneRequest) {
  if (!kMeasureMemory) GTEST_SKIP() << "address space is not limited here";
  HttpServerProcess s = start(
      {"-http-max-body", "50000000", "-http-max-body-memory", "200000000"});
  ASSERT_NE(s.port, 0);
  HttpConnection warm(s.port);
  ASSERT_EQ(warm.post(call(1, "status"), {bearer("t")}).status, 200);

  const pid_t pid = s.process->pid();
  const rlim_t now = static_cast<rlim_t>(s.process->statusKiB("VmSize:")) << 10;
  const rlimit before = lowerLimit(pid, RLIMIT_AS, now + (8 << 20));
  auto big = [](int id, size_t n) {
    return call(id, "workflow_start",
                {{"workflow", "w"},
                 {"resource_id", "r"},
                 {"padding", std::string(n, 'x')}});
  };
  HttpConnection hungry(s.port);
  HttpReply r =
      hungry.post(big(2, 40000000), {bearer("t")}, milliseconds(20000));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(hungry.closedByPeer());
  restoreLimit(pid, RLIMIT_AS, before);

  EXPECT_EQ(warm.post(call(3, "status"), {bearer("t")}).status, 200);
  r = HttpConnection(s.port).post(big(4, 5000000), {bearer("t")},
                                  milliseconds(20000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["result"]["content"][0]["text"],
            "workflow w started for r");
  EXPECT_NE(s.process->stderrText().find("out of memory"), std::string::npos)
      << s.process->stderrText();
}

// The gauge `name` in /metrics; -1 when it is not there.
long gauge(int port, const std::string& name) {
  const std::string text = HttpConnection(port).get("/metrics").body;
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + name.size() + 2);
}

// Polls until the two call gauges read `running` and `waiting`; false when
// they do not within 10 s.
bool callGauges(int port, long running, long waiting) {
  for (int i = 0; i < 1000; ++i) {
    if (gauge(port, "halvoro_mcp_calls_in_progress") == running &&
        gauge(port, "halvoro_mcp_calls_waiting") == waiting) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Callers that go away while their calls run or wait: the running call is
// cancelled at the backend, the waiting one never starts, both places come
// free; a caller that pipelines a second request behind a running call has
// both served, in order.
TEST_F(HttpHostileTest, ACallerThatLeavesFreesItsPlace) {
  HttpServerProcess s =
      start({"-http-max-calls", "1", "-http-max-waiting", "1"});
  ASSERT_NE(s.port, 0);
  backend_->SetReply(kStatus, {.hold = true});
  auto running = std::make_unique<HttpConnection>(s.port);
  auto waiting = std::make_unique<HttpConnection>(s.port);
  running->sendRaw(postText(call(1, "status"), {bearer("t")}));
  ASSERT_TRUE(backend_->WaitForCalls(1));
  waiting->sendRaw(postText(call(2, "status"), {bearer("t")}));
  ASSERT_TRUE(callGauges(s.port, 1, 1));
  // The waiting caller leaves first: had the running one gone first, the
  // waiting call would have taken its place while its caller was still
  // there.
  waiting.reset();
  EXPECT_TRUE(callGauges(s.port, 1, 0));
  running.reset();
  EXPECT_TRUE(callGauges(s.port, 0, 0));
  EXPECT_TRUE(backend_->WaitForCancellations(1));
  backend_->SetReply(kStatus, {});
  HttpConnection next(s.port);
  EXPECT_EQ(next.post(call(3, "status"), {bearer("t")}).status, 200);
  // The call that waited never went to the backend.
  EXPECT_EQ(backend_->CallsTo(kStatus).size(), 2u);

  backend_->SetReply(kStatus, {.hold = true});
  HttpConnection pipelining(s.port);
  pipelining.sendRaw(postText(call(4, "status"), {bearer("t")}) +
                     postText(kPing, {bearer("t")}));
  ASSERT_TRUE(backend_->WaitForCalls(3));
  // The ping waits behind the call, kept, not lost.
  std::this_thread::sleep_for(milliseconds(100));
  backend_->SetReply(kStatus, {});
  backend_->ReleaseHeld();
  HttpReply first = pipelining.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["id"], 4);
  HttpReply second = pipelining.read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["id"], 1);
}

// Slow senders cannot refuse others: large bodies that hold the budget
// leave small requests their share, and a body that arrives slower than
// the least rate is answered 408 and closed. An upload refused before its
// body was read is taken whole, so its client reads the refusal.
TEST_F(HttpHostileTest, SlowSendersRefuseNobody) {
  HttpServerProcess s = start({"-http-max-body-memory", "8000000"});
  ASSERT_NE(s.port, 0);
  // Seven bodies of 1 MB take what large bodies may of the budget of 8 MB.
  const std::string slow_head = head("Content-Length: 1000000\r\n") + "{";
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 7; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(s.port));
    slow.back()->sendRaw(slow_head);
  }
  std::this_thread::sleep_for(milliseconds(200));
  // The budget's share for large bodies is taken ...
  HttpConnection refused(s.port);
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping","p":")" +
                           std::string(1000000 - 50, 'x') + "\"}";
  refused.sendRaw(
      head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  HttpReply r = refused.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("retry-after"), "1");
  // ... a small call is served all the same ...
  HttpConnection small(s.port);
  EXPECT_EQ(
      small.post(call(1, "error_classify", {{"error", "boom"}}), {bearer("t")})
          .status,
      200);
  // ... and the slow senders are answered 408 within a few seconds.
  for (auto& c : slow) {
    HttpReply late = c->read(milliseconds(5000));
    EXPECT_EQ(late.status, 408);
    EXPECT_TRUE(c->closedByPeer());
  }

  // A body over the limit is refused on its header, then taken unread up
  // to its declared length: written whole, its refusal is read.
  HttpServerProcess limited = start({"-http-max-body", "100000"});
  ASSERT_NE(limited.port, 0);
  HttpConnection uploader(limited.port);
  uploader.sendRaw(
      head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  EXPECT_EQ(uploader.read().status, 413);
}

// A kept-alive connection gives back what its last request took: after
// answers of 5 MiB, idle connections hold no more than their buffers.
TEST_F(HttpHostileTest, IdleConnectionsKeepNoAnswer) {
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection warm(s.port);
  const long idle = warmUp(s, warm);
  std::vector<std::unique_ptr<HttpConnection>> kept;
  for (int i = 0; i < 20; ++i) {
    kept.push_back(std::make_unique<HttpConnection>(s.port));
    HttpReply r = kept.back()->post(
        call(i, "error_classify", {{"error", std::string(5000000, 'e')}}),
        {bearer("t")}, milliseconds(30000));
    ASSERT_EQ(r.status, 200);
  }
  std::this_thread::sleep_for(milliseconds(600));
  const long held = s.process->residentKiB();
  std::printf(
      "20 idle connections after 5 MiB answers: VmRSS %ld KiB, %ld "
      "KiB idle\n",
      held, idle);
  if (kMeasureMemory) {
    EXPECT_LE(held, idle + 32 * 1024);
  }
}

// 200 bodies of 5 MiB at once: those beyond the budget are refused unread
// (503, Retry-After), the others served; the peak stays near the budget
// and a second later the program is back within twice its idle size.
TEST_F(HttpHostileTest, ParallelBodiesStayWithinTheBudget) {
  HttpServerProcess s = start({"-http-max-connections", "1000"});
  ASSERT_NE(s.port, 0);
  HttpConnection warm(s.port);
  const long idle = warmUp(s, warm);

  const std::string big = call(2, "workflow_start",
                               {{"workflow", "w"},
                                {"resource_id", "r"},
                                {"padding", std::string(5000000, 'x')}});
  constexpr int kBodies = 200;
  std::atomic<int> served{0}, refused{0}, other{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back([&] {
      HttpConnection c(s.port);
      HttpReply r = c.post(big, {bearer("t")}, milliseconds(60000));
      if (r.status == 200) {
        ++served;
      } else if (r.status == 503 && r.header("retry-after") == "1" &&
                 r.header("connection") == "close") {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  const long peak = s.process->peakResidentKiB();
  // Meanwhile a small call is answered.
  EXPECT_EQ(warm.post(call(3, "status"), {bearer("t")}).status, 200);
  std::this_thread::sleep_for(milliseconds(1000));
  const long after = s.process->residentKiB();
  std::printf(
      "%d bodies of 5 MiB: %d served, %d refused; VmRSS %ld KiB idle, peak "
      "%ld KiB, %ld KiB a second after\n",
      kBodies, served.load(), refused.load(), idle, peak, after);
  EXPECT_EQ(other, 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(served + refused, kBodies);
  if (kMeasureMemory) {
    // The budget of 64 MiB, what the served calls made of their bodies and
    // a read buffer a connection.
    EXPECT_LE(peak, idle + 200 * 1024);
    EXPECT_LE(after, 2 * idle);
  }
}

// Thousands of connections opened and closed: a second later their memory
// is back with the system.
TEST_F(HttpHostileTest, AConnectionBurstGivesItsMemoryBack) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const int n = static_cast<int>(
      std::min<rlim_t>(10000, files.rlim_cur > 400 ? files.rlim_cur - 300 : 0));
  HttpServerProcess s = start({"-http-max-connections", "20000"});
  ASSERT_NE(s.port, 0);
  HttpConnection warm(s.port);
  const long idle = warmUp(s, warm);
  {
    std::vector<std::unique_ptr<HttpConnection>> open;
    for (int i = 0; i < n; ++i) {
      open.push_back(std::make_unique<HttpConnection>(s.port));
      ASSERT_EQ(open.back()->get("/healthz").status, 200) << i;
    }
  }
  const long peak = s.process->peakResidentKiB();
  std::this_thread::sleep_for(milliseconds(1000));
  const long after = s.process->residentKiB();
  std::printf(
      "%d connections: VmRSS %ld KiB idle, peak %ld KiB, %ld KiB a second "
      "after they closed\n",
      n, idle, peak, after);
  EXPECT_EQ(warm.post(call(2, "status"), {bearer("t")}).status, 200);
  if (kMeasureMemory) {
    EXPECT_LE(after, 2 * idle);
  }
}

// Out of descriptors: accepting fails, is noted once a second with a
// count, and resumes when descriptors are back; waiting clients are then
// served.
TEST_F(HttpHostileTest, AcceptFailuresAreNotedAndSurvived) {
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection warm(s.port);
  ASSERT_EQ(warm.post(call(1, "status"), {bearer("t")}).status, 200);
  const pid_t pid = s.process->pid();
  const rlimit before =
      lowerLimit(pid, RLIMIT_NOFILE, static_cast<rlim_t>(openFiles(pid)) + 2);

  std::vector<std::unique_ptr<HttpConnection>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<HttpConnection>(s.port));
    waiting.back()->sendRaw(postText(call(10 + i, "status"), {bearer("t")}));
  }
  std::this_thread::sleep_for(milliseconds(1500));
  const std::string err = s.process->stderrText();
  size_t notes = 0;
  for (size_t at = err.find("HTTP accept: "); at != std::string::npos;
       at = err.find("HTTP accept: ", at + 1)) {
    ++notes;
  }
  EXPECT_GE(notes, 1u) << err;
  EXPECT_LE(notes, 2u) << err;  // a second and a half of retries
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;

  restoreLimit(pid, RLIMIT_NOFILE, before);
  for (auto& c : waiting) EXPECT_EQ(c->read(milliseconds(5000)).status, 200);
  EXPECT_EQ(warm.post(call(2, "status"), {bearer("t")}).status, 200);
}

}  // namespace
}  // namespace halvoro::test
