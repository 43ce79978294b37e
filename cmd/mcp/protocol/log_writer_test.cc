/*
 * Runs LogWriter on pipes and checks what comes out: order, batching, the figures for dropped
 * text, and how long a blocked or broken descriptor holds the caller. Where a test reads back the
 * output of its own LogWriter it goes through Pipe, and putting off drain() is what makes the
 * writer block. What happens at exit needs a process that ends, so runChild() forks one whose
 * standard error is a pipe, and the functions passed to it log through startLogWriter() and
 * logLine().
 */
#include "cmd/mcp/protocol/log_writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mcp/protocol/log.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using std::chrono::milliseconds;

// A pipe whose read end is drained by a thread once drain() is called.
class Pipe {
 public:
  // A size of 0 keeps the system's default; a small one makes a writer block after little text.
  explicit Pipe(int size = 0) {
    EXPECT_EQ(::pipe(fds_), 0);
    if (size > 0) ::fcntl(fds_[1], F_SETPIPE_SZ, size);
  }
  // The write end must close before the join: the reader sees end of file only when no write end
  // is open, and would wait for ever otherwise. The read end closes last because the reader uses
  // it until then.
  ~Pipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  void drain() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) return;
        data_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Everything written, once the write end is closed.
  std::string finish() {
    // Closes the descriptor under whoever writes to it, so a LogWriter on this pipe has to be
    // stopped first. A pipe not drained yet is read now, and still gives up what it holds.
    closeWriteEnd();
    if (!reader_.joinable()) drain();
    reader_.join();
    return data_;
  }

 private:
  // The -1 lets the destructor call this again after finish(); a second close() of the same number
  // could hit a descriptor opened since.
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  // Needs no lock: the reader thread alone appends to it, and finish() reads it after the join.
  std::string data_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The figure in "...log: N lines dropped (buffer full)", or 0.
uint64_t droppedIn(const std::string& line) {
  const size_t at = line.find("log: ");
  if (at == std::string::npos ||
      line.find("dropped (buffer full)") == std::string::npos)
    return 0;
  // Skips the five characters of "log: "; stoull then stops at the first non-digit, so "log: 37
  // lines dropped (buffer full)" gives 37.
  return std::stoull(line.substr(at + 5));
}

TEST(LogWriterTest, KeepsOrderAcrossThreadsAndWithDirectLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  Pipe pipe;
  pipe.drain();
  LogWriter writer(pipe.writeEnd());
  writer.write({"direct before\n"});
  writer.start();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&writer, t] {
      const std::string tag = "t" + std::to_string(t) + " ";
      for (int i = 0; i < kLines; ++i)
        writer.write({tag, std::to_string(i), "\n"});
    });
  for (std::thread& t : threads) t.join();
  // Must be true before the next write: the thread has then ended, and "direct after" goes
  // straight to the pipe behind every batch.
  EXPECT_TRUE(writer.stop(milliseconds(10000)));
  writer.write({"direct after\n"});
  const uint64_t writes = writer.writes();
  const std::vector<std::string> lines = linesOf(pipe.finish());

  ASSERT_EQ(lines.size(), size_t{kThreads * kLines + 2});
  EXPECT_EQ(lines.front(), "direct before");
  EXPECT_EQ(lines.back(), "direct after");
  // The next number expected from each thread, starting at 0. Asking for exactly that number
  // catches a lost or repeated line as well as a swapped one, while the threads may interleave
  // freely.
  std::map<int, int> next;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "t%d %d", &t, &n), 2) << lines[i];
    ASSERT_EQ(n, next[t]++) << "thread " << t << " out of order";
  }
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_EQ(writer.texts(), uint64_t{kThreads * kLines + 2});
  // Batched: far fewer writes than lines.
  EXPECT_LT(writes, uint64_t{kThreads * kLines / 10});
}

TEST(LogWriterTest, FullBufferDropsCountsAndSaysSo) {
  constexpr int kLines = 5000;
  Pipe pipe(4096);  // nobody reads yet: the writer blocks on it
  // Each line is 11 bytes, so 5000 of them make 55000, far more than the pipe, the batch being
  // written and the buffer hold together. Some must be dropped.
  LogWriter writer(pipe.writeEnd(),
                   {.capacity = 4096, .interval = milliseconds(1)});
  writer.start();
  char line[32];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "line %05d\n", i);
    writer.write({line});
  }
  // Final already, since nothing is given after the loop; the figures the writer reports later
  // must add up to it.
  const uint64_t dropped = writer.dropped();
  EXPECT_GT(dropped, 0u);
  pipe.drain();
  EXPECT_TRUE(writer.flush(milliseconds(10000)));
  EXPECT_TRUE(writer.stop(milliseconds(10000)));

  uint64_t kept = 0, said = 0;
  int last = -1;
  for (const std::string& l : linesOf(pipe.finish())) {
    if (const uint64_t n = droppedIn(l); n > 0) {
      said += n;
      continue;
    }
    int n = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "line %d", &n), 1) << l;
    // Rising but not by one: the gaps are where lines were dropped.
    EXPECT_GT(n, last);
    last = n;
    ++kept;
  }
  EXPECT_EQ(said, dropped);
  EXPECT_EQ(kept + said, uint64_t{kLines});
}

TEST(LogWriterTest, FlushAndStopGiveUpOnAPipeNobodyReads) {
  Pipe pipe(4096);
  // The 200 lines of 100 bytes make 20000, which fit the buffer of 65536 but not the pipe. The
  // writer blocks and nothing is dropped, so all 201 lines can be asked for at the end.
  LogWriter writer(pipe.writeEnd(), {.capacity = 1 << 16});
  writer.start();
  const std::string line(99, 'x');
  for (int i = 0; i < 200; ++i) writer.write({line, "\n"});
  EXPECT_FALSE(writer.flush(milliseconds(50)));
  EXPECT_FALSE(writer.stop(milliseconds(50)));
  // Still batched, behind what waits: the caller is not held.
  writer.write({"end\n"});
  pipe.drain();
  // The earlier stop() gave up waiting but left the thread running; this one waits for that same
  // thread, which can finish now that the pipe is read.
  EXPECT_TRUE(writer.stop(milliseconds(10000)));
  const std::vector<std::string> lines = linesOf(pipe.finish());
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), "end");
}

TEST(LogWriterTest, AFailingDescriptorDoesNotHoldFlush) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // writes fail with EPIPE
  LogWriter writer(fds[1]);
  writer.start();
  for (int i = 0; i < 1000; ++i) writer.write({"lost\n"});
  // Lost bytes count as done; if they did not, this would wait out the whole limit and return
  // false.
  EXPECT_TRUE(writer.flush(milliseconds(10000)));
  EXPECT_TRUE(writer.stop(milliseconds(10000)));
  writer.write({"lost too\n"});
  ::close(fds[1]);
}

// Runs `body` in a child whose standard error is a pipe; returns what the
// child wrote there (read only when `read` is set) and its exit status.
struct ChildRun {
  std::string err;
  // Stays -1 until the child is reaped, which is how runChild() tells a hung child from one that
  // ended.
  int status = -1;
};
ChildRun runChild(void (*body)(), bool read) {
  ChildRun run;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    // A status of its own, so that a body that returns is not taken for a clean exit with 0.
    std::exit(3);  // body() exits by itself
  }
  ::close(fds[1]);
  // Left unread, the pipe fills up and blocks the child's writer. When read, the loop ends once
  // the child's copies of the write end are closed, the parent having closed its own above.
  if (read) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      run.err.append(buf, static_cast<size_t>(n));
  }
  // Bounded, so that a child hung on exit fails the test instead of
  // holding it.
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(child, &run.status, WNOHANG) == child) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (run.status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &run.status, 0);
    // The killed child's status has replaced the -1; putting it back keeps WIFEXITED false for the
    // caller.
    run.status = -1;
  }
  ::close(fds[0]);
  return run;
}

// Exit handlers run in reverse order of registration, so the "before" line is logged first and the
// "after" line last, with anything startLogWriter() registers running between them.
void logFromThreadsAndExit() {
  std::atexit([] { logLine("after the writer stopped"); });
  startLogWriter();
  std::atexit([] { logLine("before the writer stopped"); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 25000; ++i) logLine("HTTP 200 POST /mcp tools/call");
    });
  for (std::thread& t : threads) t.join();
  std::exit(0);
}

TEST(LogWriterTest, ExitLosesNothing) {
  const ChildRun run = runChild(&logFromThreadsAndExit, true);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  const std::vector<std::string> lines = linesOf(run.err);
  size_t calls = 0;
  for (const std::string& l : lines)
    if (l.ends_with(" HTTP 200 POST /mcp tools/call")) ++calls;
  EXPECT_EQ(calls, 100000u);
  // 4 threads of 25000 lines, and one line from each exit handler. The indexes below also prove
  // that the handlers' lines come after all the others, in that order.
  ASSERT_EQ(lines.size(), 100002u);
  EXPECT_TRUE(lines[100000].ends_with(" before the writer stopped"));
  EXPECT_TRUE(lines[100001].ends_with(" after the writer stopped"));
}

// Logs at least 4000000 bytes, far more than a pipe holds by default, so exit begins while the
// writer is still blocked.
void logIntoAFullPipeAndExit() {
  startLogWriter();
  const std::string line(200, 'x');
  for (int i = 0; i < 20000; ++i) logLine(line);
  std::exit(0);
}

TEST(LogWriterTest, ExitIsNotHeldByAStandardErrorNobodyReads) {
  const ChildRun run = runChild(&logIntoAFullPipeAndExit, false);
  ASSERT_TRUE(WIFEXITED(run.status)) << "the child did not end";
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

}  // namespace
}  // namespace halvoro::mcp
