/*
 * Feeds the line reader through real pipes and checks how it splits, cuts and interrupts its
 * input. A second thread plays the host where data is sent, while the test thread alternates
 * between taking buffered lines and filling the buffer; closing the write end is what ends the
 * input.
 */
#include "cmd/mcp/stdio/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

// A pipe the test writes the host's side of.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    ::close(fds_[0]);
  }
  int readFd() const { return fds_[0]; }
  // A pipe may take only part of the data, and a full one blocks, so large writes need a reader
  // running on another thread.
  void write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fds_[1], s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The -1 keeps the destructor from closing the descriptor again after a test has closed it.
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Got {
  // A copy, because the reader's view is valid only until its next call.
  std::string text;
  bool too_long;
  bool operator==(const Got&) const = default;
};

// Everything the reader gives until the input ends.
std::vector<Got> readAll(LineReader& reader) {
  std::vector<Got> lines;
  std::string error;
  for (;;) {
    while (std::optional<LineReader::Line> line = reader.next())
      lines.push_back({std::string(line->text), line->too_long});
    if (reader.fill(&error) == LineReader::Fill::kEnd) {
      // A last line without a line feed is given out only once fill() has seen the end, hence this
      // second pass.
      while (std::optional<LineReader::Line> line = reader.next())
        lines.push_back({std::string(line->text), line->too_long});
      return lines;
    }
  }
}

TEST(LineReaderTest, LinesSplitAcrossReads) {
  Pipe in, wake;
  LineReader reader(in.readFd(), wake.readFd());
  // The writer feeds bytes in awkward pieces while the reader reads.
  std::thread host([&] {
    for (std::string_view piece :
         {"{\"a\":", "1}\n\n", "x", "y\r\nlast line", " without feed"}) {
      in.write(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    in.closeWrite();
  });
  const std::vector<Got> got = readAll(reader);
  host.join();
  // Only the line feed is removed, so the carriage return stays in "xy\r", and two line feeds in a
  // row give an empty line.
  EXPECT_EQ(got, (std::vector<Got>{{"{\"a\":1}", false},
                                   {"", false},
                                   {"xy\r", false},
                                   {"last line without feed", false}}));
}

TEST(LineReaderTest, LinesOverTheLimitAreNotKept) {
  Pipe in, wake;
  constexpr size_t kLimit = 200 * 1024;  // several reads long
  LineReader reader(in.readFd(), wake.readFd(), kLimit);
  const std::string head = R"({"jsonrpc":"2.0","id":7,"params":{"a":")";
  std::thread host([&] {
    in.write(head + std::string(kLimit, 'x') + "\"}}\n");
    in.write(std::string(kLimit, 'y') + "\n");  // exactly the limit: kept
    in.write("ok\n");
    // One byte over the limit starts the skipping before the end is seen; the line is then
    // reported once, after fill() returns kEnd.
    in.write(std::string(kLimit + 1, 'z'));  // over, and never ended
    in.closeWrite();
  });
  const std::vector<Got> got = readAll(reader);
  host.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].too_long);
  EXPECT_EQ(got[0].text.size(), 64u * 1024);
  EXPECT_EQ(got[0].text.substr(0, head.size()), head);
  EXPECT_EQ(got[1], (Got{std::string(kLimit, 'y'), false}));
  EXPECT_EQ(got[2], (Got{"ok", false}));
  EXPECT_TRUE(got[3].too_long);
}

TEST(LineReaderTest, AWakeUpInterruptsTheWait) {
  Pipe in, wake;
  LineReader reader(in.readFd(), wake.readFd());
  // The input pipe stays open and empty, so without this byte fill() would wait forever.
  wake.write("w");
  std::string error;
  EXPECT_EQ(reader.fill(&error), LineReader::Fill::kWake);
}

}  // namespace
}  // namespace halvoro::mcp
