// Faults end to end, the real program on pipes against a recording backend
// on 127.0.0.1: a backend that dies mid-call and comes back, an answer above
// the receive limit, a flood of calls, huge and deeply nested lines, a host
// that goes away, and a signal while backend calls are under way.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "halvoro/v1/admin.pb.h"
#include "halvoro/v1/git.pb.h"
#include "tests/mcp_process.h"

namespace halvoro::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

constexpr char kStatus[] = "AdminService/GetSystemStatus";

// Under AddressSanitizer resident memory says nothing about leaks (its
// allocator keeps freed memory in quarantine), and its checks make parsing
// many times slower: there the huge inputs are smaller, to keep each test
// within seconds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr bool kMeasureMemory = !kSanitized;
constexpr size_t kHugeLine = size_t{kSanitized ? 20 : 64} << 20;
constexpr size_t kDeep = 1000000;
// Huge lines are sent once more where memory is measured, to see that a
// second one takes nothing more.
constexpr int kRounds = kMeasureMemory ? 2 : 1;

std::string toolCall(const json& id, const std::string& tool,
                     const json& arguments = json::object()) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

long msSince(steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start)
          .count());
}

// Every line parses as a JSON-RPC answer; gives their ids as text.
std::vector<std::string> answerIds(const std::vector<std::string>& lines) {
  std::vector<std::string> ids;
  for (const std::string& line : lines) {
    json msg = json::parse(line, nullptr, false);
    EXPECT_TRUE(!msg.is_discarded() && msg.is_object() && msg.contains("id"))
        << "not an answer line: " << line.substr(0, 200);
    if (!msg.is_discarded() && msg.is_object())
      ids.push_back(msg.value("id", json()).dump());
  }
  return ids;
}

class FaultE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
  }

  std::unique_ptr<McpProcess> start(const std::string& addr) {
    return McpProcess::Start(mcpBinary(),
                             {.args = {"-insecure", "-addr", addr}});
  }
  std::unique_ptr<McpProcess> start() { return start(backend_->address()); }

  std::unique_ptr<devbackend::Backend> backend_;
};

TEST(BackendRestartTest, KilledMidCallsThenBackOnTheSamePort) {
  auto killed = McpProcess::Start(HALVORO_HELD_BACKEND, {});
  ASSERT_TRUE(killed->waitForLines(1));
  int port = 0;
  ASSERT_EQ(std::sscanf(killed->stdoutLines()[0].c_str(), "port %d", &port), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto p =
      McpProcess::Start(mcpBinary(), {.args = {"-insecure", "-addr", addr}});
  for (int i = 1; i <= 5; ++i) p->send(toolCall(i, "status"));
  ASSERT_TRUE(killed->waitForLines(6));  // "calls 5": all five are held
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(
        toolText(p->answer(i))
            .starts_with("ERROR: rpc error: code = Unavailable desc = "))
        << toolText(p->answer(i));
  }
  // Serving goes on: the reader, local tools, and the backend tools, which
  // fail while nothing listens.
  EXPECT_TRUE(p->call("ping", "ping").has_value());
  EXPECT_TRUE(
      toolText(p->call("local", "tools/call",
                       {{"name", "error_classify"},
                        {"arguments", {{"error", "connection refused"}}}}))
          .starts_with("{"));
  EXPECT_TRUE(toolText(p->call("down", "tools/call", {{"name", "status"}}))
                  .starts_with("ERROR: rpc error: code = Unavailable desc = "));

  // A backend on the same port: the program finds it again by itself. The
  // time to the first good answer is the channel's reconnection delay.
  std::unique_ptr<devbackend::Backend> again;
  ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&again, {.port = port}));
  const auto restarted = steady_clock::now();
  std::string got;
  int tries = 0;
  for (int id = 100; msSince(restarted) < 10000; ++id) {
    ++tries;
    got = toolText(p->call(id, "tools/call", {{"name", "status"}}));
    if (!got.starts_with("ERROR: ")) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(got, "{}");
  const long reconnect_ms = msSince(restarted);
  std::printf("reconnected %ld ms after the restart, %d calls\n", reconnect_ms,
              tries);
  RecordProperty("reconnect_ms", static_cast<int>(reconnect_ms));
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(FaultE2ETest, AnswerOverTheReceiveLimit) {
  v1::SystemStatus huge;
  huge.set_version(std::string((4 << 20) + 1, 'v'));
  backend_->QueueReplies(kStatus, {devbackend::Answer(huge)});
  auto p = start();
  const std::string got =
      toolText(p->call(1, "tools/call", {{"name", "status"}}));
  EXPECT_TRUE(
      got.starts_with("ERROR: rpc error: code = ResourceExhausted desc = "
                      "grpc: received message larger than max ("))
      << got.substr(0, 300);
  EXPECT_EQ(toolText(p->call(2, "tools/call", {{"name", "status"}})), "{}");
  p->closeInput();
  EXPECT_EQ(p->wait(), 0) << p->stderrText();
}

TEST_F(FaultE2ETest, TenThousandCallsAreEachAnsweredOnce) {
  auto p = start();
  // Warm-up: the channel, the allocator's arenas and the buffers reach
  // their working size before memory is measured.
  std::string warm;
  for (int i = 0; i < 500; ++i) {
    warm +=
        toolCall("w" + std::to_string(i), i % 2 ? "status" : "error_classify",
                 {{"error", "quota exceeded"}}) +
        "\n";
  }
  p->sendRaw(warm);
  ASSERT_TRUE(p->waitForLines(500));
  const long rss_before = p->residentKiB();
  ASSERT_GT(rss_before, 0);

  constexpr int kCalls = 10000;
  std::string flood;
  for (int i = 1; i <= kCalls; ++i) {
    flood += i % 2 ? toolCall(i, "status")
                   : toolCall(i, i % 4 ? "error_classify" : "workflow_start",
                              {{"error", "rate limit"},
                               {"workflow", "w"},
                               {"resource_id", "r"}});
    flood += "\n";
  }
  const auto sent = steady_clock::now();
  p->sendRaw(flood);  // far faster than five backend calls at a time
  ASSERT_TRUE(p->waitForLines(500 + kCalls, milliseconds(60000)));
  const long took_ms = msSince(sent);
  const long rss_after = p->residentKiB();
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);

  std::map<std::string, int> seen;
  for (const std::string& id : answerIds(p->stdoutLines())) ++seen[id];
  for (int i = 1; i <= kCalls; ++i)
    EXPECT_EQ(seen[std::to_string(i)], 1) << "id " << i;
  EXPECT_EQ(p->stdoutLines().size(), 500u + kCalls);
  EXPECT_EQ(backend_->Calls().size(), 250u + kCalls / 2);
  EXPECT_LE(backend_->MaxInFlight(),
            6);  // five, and the reader's own when the line is full
  // Standard error holds nothing but the notes of a full line.
  std::istringstream err(p->stderrText());
  for (std::string line; std::getline(err, line);) {
    EXPECT_TRUE(
        line.ends_with(" Tool call queue full, processing synchronously"))
        << line;
  }
  std::printf(
      "10000 calls in %ld ms; VmRSS %ld KiB after warm-up, %ld KiB after\n",
      took_ms, rss_before, rss_after);
  if (kMeasureMemory) {
    EXPECT_LE(rss_after, rss_before + 32 * 1024);
  }
}

// A line over 16 MiB is refused unread, with its id when its start shows
// it; a large line within the limit is served. Either way the memory it
// took goes back to the system: a second later the program is within twice
// its idle size. So it is after large calls that waited in the queue and
// were cancelled.
TEST_F(FaultE2ETest, LargeLinesAreRefusedOrServedAndTheirMemoryGivenBack) {
  const std::string big_arg(size_t{12} << 20, 'x');
  const std::string huge(kHugeLine, 'x');
  const std::string too_large =
      "Request too large: a message may hold at most 16777216 bytes (16 MiB)";
  struct Case {
    std::string what;
    std::string line;
    std::string want;  // the answer's result text, or its error message
    std::string id;    // the answer's id
  };
  const Case kCases[] = {
      {"a large argument",
       toolCall(
           1, "workflow_start",
           {{"workflow", "w"}, {"resource_id", "r"}, {"padding", big_arg}}),
       "workflow w started for r", "1"},
      {"an argument over the limit",
       toolCall(2, "workflow_start", {{"padding", huge}}), too_large, "2"},
      {"garbage over the limit", huge, too_large, "null"},
  };
  auto p = start();
  ASSERT_TRUE(p->call("warm", "ping").has_value());
  const long rss_idle = p->residentKiB();
  size_t lines = 1;
  for (int round = 1; round <= kRounds; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what + ", round " + std::to_string(round));
      const auto sent = steady_clock::now();
      p->send(c.line);
      ASSERT_TRUE(p->waitForLines(++lines, milliseconds(10000)));
      const long took_ms = msSince(sent);
      const json got = json::parse(p->stdoutLines().back());
      EXPECT_EQ(got.contains("result") ? got["result"]["content"][0]["text"]
                                       : got["error"]["message"],
                c.want);
      EXPECT_EQ(got["id"].dump(), c.id);
      // The next line is served.
      ASSERT_TRUE(p->call(++lines, "ping").has_value());
      std::this_thread::sleep_for(milliseconds(1000));
      const long rss_after = p->residentKiB();
      std::printf(
          "%s, round %d: answered in %ld ms; VmRSS %ld KiB idle, "
          "%ld KiB a second after\n",
          c.what.c_str(), round, took_ms, rss_idle, rss_after);
      if (kMeasureMemory) {
        EXPECT_LE(rss_after, 2 * rss_idle);
      }
    }
  }

  // Five calls held by the backend fill the places; eight large calls wait
  // behind them and are cancelled.
  devbackend::Reply held;
  held.hold = true;
  backend_->QueueReplies(kStatus, std::vector<devbackend::Reply>(5, held));
  for (int id = 100; id < 105; ++id) p->send(toolCall(id, "status"));
  ASSERT_TRUE(backend_->WaitForCalls(5));
  for (int id = 200; id < 208; ++id)
    p->send(toolCall(id, "message_send",
                     {{"channel_id", "c"}, {"content", big_arg}}));
  ASSERT_TRUE(p->call(++lines, "ping").has_value());  // all read
  for (int id = 200; id < 208; ++id) {
    p->send(json{{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"requestId", id}}}}
                .dump());
  }
  ASSERT_TRUE(p->call(++lines, "ping").has_value());
  std::this_thread::sleep_for(milliseconds(1000));
  const long rss_after = p->residentKiB();
  std::printf(
      "eight large calls cancelled: VmRSS %ld KiB idle, %ld KiB a "
      "second after\n",
      rss_idle, rss_after);
  if (kMeasureMemory) {
    EXPECT_LE(rss_after, 2 * rss_idle);
  }
  backend_->ReleaseHeld();
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
}

// Nesting deeper than any message needs is refused before parsing, in
// arrays or objects alone, or inside a request.
TEST_F(FaultE2ETest, DeeplyNestedLinesAreRefused) {
  const std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
  std::string objects;
  for (size_t i = 0; i < kDeep; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDeep, '}');
  const std::string kLines[] = {
      arrays,
      objects,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status","arguments":)" +
          objects + "}}",
  };
  auto p = start();
  for (const std::string& line : kLines) p->send(line);
  EXPECT_TRUE(p->call("after", "ping").has_value());
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  const std::vector<std::string> out = p->stdoutLines();
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        out[i],
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  EXPECT_EQ(p->stderrText(), "");
  EXPECT_TRUE(backend_->Calls().empty());
}

// The host stops reading and closes its end while answers are still to
// come: the first write that fails ends the program at once, no call starts
// after it, and every line the host did get is whole.
TEST_F(FaultE2ETest, HostClosingStdoutEndsTheProgram) {
  struct Case {
    std::string what;
    std::string before;  // sent before the host closes its end
    size_t read_first;   // answer lines the host reads before that
    std::string after;   // sent after
    milliseconds delay;  // before the backend answers
  };
  std::string calls[2];  // 5 and 20 backend calls
  for (int i = 1; i <= 25; ++i) calls[i > 5] += toolCall(i, "status") + "\n";
  std::string pings;
  for (int i = 0; i < 20000; ++i)
    pings += request("p" + std::to_string(i), "ping") + "\n";
  // Parsing it takes the reader longer than the backend takes to answer, so
  // the calls after it are read once the host is known to be gone.
  const std::string slow_line =
      request("slow", "ping",
              {{"_meta", {{"pad", std::string(kHugeLine, 'x')}}}}) +
      "\n";
  const Case kCases[] = {
      // The reader's write of local answers fails first.
      {"reader", calls[0] + calls[1] + pings, 10, "", milliseconds(300)},
      // The write of a backend call's answer fails first.
      {"completion", calls[0], 0, slow_line + calls[1], milliseconds(600)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    backend_->Reset();
    backend_->SetReply(kStatus,
                       devbackend::Answer(v1::SystemStatus(), c.delay));
    auto p = start();
    std::promise<void> closed;
    std::thread writer([&] {
      p->sendRaw(c.before);
      closed.get_future().wait();
      p->sendRaw(c.after);
    });
    ASSERT_TRUE(backend_->WaitForCalls(5));
    ASSERT_TRUE(p->waitForLines(c.read_first));
    p->closeOutput();
    const auto closed_at = steady_clock::now();
    closed.set_value();
    const int status = p->wait(milliseconds(5000));
    const long took_ms = msSince(closed_at);
    p->closeInput();
    writer.join();
    EXPECT_EQ(status, 1);
    std::printf(
        "%s: ended %ld ms after the host closed its end, %zu backend calls\n",
        c.what.c_str(), took_ms, backend_->Calls().size());
    // The failure is noted once where it happened, and ends the program.
    const std::string err = p->stderrText();
    EXPECT_NE(
        err.find(
            "MCP server error: failed to write response: write /dev/stdout: "
            "Broken pipe\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find(" Error "), std::string::npos) << err;
    answerIds(p->stdoutLines());  // each one parses
    // The five in progress, and at most one that a completion started before
    // its own write failed; none of the calls read after that.
    EXPECT_LE(backend_->Calls().size(), 6u);
  }
}

TEST_F(FaultE2ETest, SignalDuringBackendCalls) {
  struct Case {
    std::string what;
    devbackend::Reply reply;
    size_t answers;  // the calls in progress finish within the grace period
  };
  devbackend::Reply held;
  held.hold = true;
  const Case kCases[] = {
      {"answers in 500 ms",
       devbackend::Answer(v1::SystemStatus(), milliseconds(500)), 5},
      {"never answers", held, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    backend_->Reset();
    backend_->SetReply(kStatus, c.reply);
    auto p = start();
    for (int i = 1; i <= 15; ++i) p->send(toolCall(i, "status"));
    ASSERT_TRUE(backend_->WaitForCalls(5));
    ASSERT_TRUE(p->call("ping", "ping")
                    .has_value());  // the ten others are read and waiting
    const auto signalled = steady_clock::now();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(milliseconds(5000)), 1);
    const long took_ms = msSince(signalled);
    std::printf("%s: ended %ld ms after SIGTERM\n", c.what.c_str(), took_ms);
    EXPECT_LT(took_ms, 4000);
    EXPECT_TRUE(
        p->stderrText().ends_with("MCP server error: context canceled\n"))
        << p->stderrText();
    EXPECT_EQ(answerIds(p->stdoutLines()).size(), c.answers + 1);
    EXPECT_EQ(backend_->Calls().size(), 5u);  // those waiting never started
    backend_->ReleaseHeld();
  }
}

// A host that has stopped reading: three answers of a MiB fill the pipe and
// block the writes. A signal still ends the program, within the grace period
// and a margin, with status 1.
TEST_F(FaultE2ETest, SignalEndsTheProgramWhileTheHostReadsNothing) {
  v1::FileResponse file;
  file.set_content(std::string(1 << 20, 'f'));
  backend_->SetReply("GitService/GetFileContent", devbackend::Answer(file));
  auto p = McpProcess::Start(
      mcpBinary(), {.args = {"-insecure", "-addr", backend_->address()},
                    .unread_stdout = true});
  for (int id = 1; id <= 3; ++id)
    p->send(toolCall(id, "repo_file",
                     {{"repo_id", "r"}, {"ref", "main"}, {"path", "p"}}));
  ASSERT_TRUE(backend_->WaitForCalls(3));
  ASSERT_TRUE(p->waitForFullStdout());  // the writes are blocked
  const auto signalled = steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(milliseconds(8000)), 1);
  const long took_ms = msSince(signalled);
  std::printf("ended %ld ms after SIGTERM\n", took_ms);
  EXPECT_LT(took_ms, 6000);
  EXPECT_NE(p->stderrText().find("MCP server error: context canceled\n"),
            std::string::npos)
      << p->stderrText();
}

// The stdio shutdown of a host: it closes the program's input, then sends
// SIGTERM a few milliseconds later. Whether the signal finds a backend call
// still under way, serving ending or the program tearing down, it never
// kills the program: every answer is written and the status is 0. (A few
// tries of each delay; bench/sigterm_after_eof.py runs many.)
TEST_F(FaultE2ETest, SignalSoonAfterEndOfInput) {
  backend_->SetReply(kStatus,
                     devbackend::Answer(v1::SystemStatus(), milliseconds(3)));
  for (const int delay_ms : {0, 2, 5, 10, 15}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE("SIGTERM " + std::to_string(delay_ms) + " ms after EOF, " +
                   "try " + std::to_string(attempt + 1));
      auto p = start();
      ASSERT_TRUE(p->call(1, "initialize",
                          {{"protocolVersion", "2025-06-18"},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}})
                      .has_value());
      p->send(toolCall(2, "status"));
      ASSERT_TRUE(p->call(3, "ping").has_value());  // every line was read
      p->closeInput();
      std::this_thread::sleep_for(milliseconds(delay_ms));
      p->signal(SIGTERM);
      EXPECT_EQ(p->wait(), 0) << p->stderrText();
      EXPECT_EQ(toolText(p->answer(2, milliseconds(0))), "{}");
      EXPECT_EQ(p->stdoutLines().size(), 3u);
    }
  }
}

// A second signal while the calls in progress finish changes nothing: they
// still get their grace period, their answers are written, and nothing was
// lost.
TEST_F(FaultE2ETest, SecondSignalKeepsTheGracePeriod) {
  backend_->SetReply(kStatus,
                     devbackend::Answer(v1::SystemStatus(), milliseconds(400)));
  auto p = start();
  for (int i = 1; i <= 5; ++i) p->send(toolCall(i, "status"));
  ASSERT_TRUE(backend_->WaitForCalls(5));
  p->signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(50));
  p->signal(SIGINT);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << p->stderrText();
  EXPECT_EQ(answerIds(p->stdoutLines()).size(), 5u);
  EXPECT_EQ(p->stderrText(), "");
}

// A backend that never answers: the call is cancelled at its deadline and
// answered with the deadline text, and end of input behind such a call ends
// the program a deadline later at the latest.
TEST_F(FaultE2ETest, BackendCallsEndAtTheirDeadline) {
  devbackend::Reply held;
  held.hold = true;
  backend_->QueueReplies(kStatus, std::vector<devbackend::Reply>(2, held));
  auto p = McpProcess::Start(
      mcpBinary(), {.args = {"-insecure", "-addr", backend_->address(),
                             "-call-timeout", "1s"}});
  const auto sent = steady_clock::now();
  EXPECT_EQ(toolText(p->call(1, "tools/call", {{"name", "status"}})),
            "ERROR: rpc error: code = DeadlineExceeded desc = context deadline "
            "exceeded");
  EXPECT_GE(msSince(sent), 900);

  p->send(toolCall(2, "status"));
  ASSERT_TRUE(backend_->WaitForCalls(2));
  p->closeInput();
  EXPECT_EQ(p->wait(milliseconds(5000)), 0);
  EXPECT_EQ(toolText(p->answer(2)),
            "ERROR: rpc error: code = DeadlineExceeded desc = context deadline "
            "exceeded");
  backend_->ReleaseHeld();
}

}  // namespace
}  // namespace halvoro::test
