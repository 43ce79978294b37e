#include "cmd/mcp/stdio/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads everything from `fd` until it ends.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Waits until `fd` takes no more bytes (a write to it would block); false
// when that does not happen within 10 s.
bool waitFull(int fd) {
  for (auto end = steady_clock::now() + milliseconds(10000);
       steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(5))) {
    pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return true;
  }
  return false;
}

TEST(WriterTest, PartialWritesMakeWholeLinesInOrder) {
  // A small pipe: each line takes several writes and waits for the reader.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  WakePipe wake;
  std::string got;
  std::thread host([&] { got = drain(fds[0]); });
  std::string want;
  {
    Writer writer(fds[1], &wake, milliseconds(1000));
    for (int i = 0; i < 20; ++i) {
      const std::string head = "{\"n\":" + std::to_string(i) + ",\"t\":\"";
      const std::string body(10000 + i, 'a' + i % 26);
      std::string error;
      ASSERT_TRUE(writer.write(head, body, "\"}\n", &error)) << error;
      want += head + body + "\"}\n";
    }
    // The host's own descriptor keeps blocking.
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
  }
  ::close(fds[1]);
  host.join();
  ::close(fds[0]);
  EXPECT_EQ(got, want);
}

// A host that reads nothing: the write blocks until a stop, then gives up
// after the grace, and every later write fails at once.
TEST(WriterTest, BlockedWriteGivesUpAfterAStop) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                     : ::pipe2(fds, O_CLOEXEC),
              0);
    const int out = socket ? fds[0] : fds[1];
    WakePipe wake;
    Writer writer(out, &wake, milliseconds(300));
    const std::string big(8 << 20, 'x');
    std::string error = "unset";
    bool ok = true;
    std::thread blocked([&] { ok = writer.write(big + "\n", &error); });
    EXPECT_TRUE(waitFull(out));
    const auto stopped = steady_clock::now();
    const char b = 's';
    ASSERT_EQ(::write(writer.stopFd(), &b, 1), 1);  // as the signal does
    blocked.join();
    const auto took = steady_clock::now() - stopped;
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "unset");  // giving up is no error to report
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.failure(), "");
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(5000));
    std::string later;
    EXPECT_FALSE(writer.write("x\n", &later));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(WriterTest, AbandonEndsABlockedWriteAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  WakePipe wake;
  Writer writer(fds[1], &wake, milliseconds(60000));
  std::string error;
  bool ok = true;
  std::thread blocked(
      [&] { ok = writer.write(std::string(4 << 20, 'x') + "\n", &error); });
  EXPECT_TRUE(waitFull(fds[1]));
  writer.abandon();
  blocked.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(writer.failed());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WriterTest, AClosedHostIsAnErrorWithItsReason) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  WakePipe wake;
  Writer writer(fds[1], &wake, milliseconds(1000));
  std::string error;
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(writer.write("x\n", &error));
  EXPECT_EQ(error, "write /dev/stdout: Broken pipe");
  EXPECT_EQ(writer.failure(), error);
  ::close(fds[1]);
}

}  // namespace
}  // namespace halvoro::mcp
