#ifndef HALVORO_CMD_MCP_STDIO_LINE_READER_H_
#define HALVORO_CMD_MCP_STDIO_LINE_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvoro::mcp {

// The longest line the host may send: 16 MiB, four times what the backend
// takes in one request.
inline constexpr size_t kMaxLine = 16 << 20;

// Splits the host's input into lines: a line ends at a line feed; a final
// line without its line feed is still a line. Each input byte is scanned
// once, however long its line. A line longer than the limit is not kept:
// only its first bytes are, the rest is read and dropped up to its line
// feed, so it costs no more memory than the limit.
class LineReader {
 public:
  // Reads `fd`; fill() also returns when `wake_fd` becomes readable.
  LineReader(int fd, int wake_fd, size_t max_line = kMaxLine)
      : fd_(fd), wake_fd_(wake_fd), max_line_(max_line) {}

  struct Line {
    // The line without its line feed; for a line over the limit, its first
    // bytes (up to 64 KiB).
    std::string_view text;
    bool too_long = false;
  };
  // The next complete line already read; nullopt when none is buffered.
  // Valid until the next call of next() or fill().
  std::optional<Line> next();

  enum class Fill {
    kData,   // more input arrived
    kEnd,    // the input ended; next() gives what is left
    kWake,   // the wake descriptor became readable (not drained)
    kError,  // reading failed; *error says why
  };
  // Waits for input or a wake-up, and reads what is there. Memory a long
  // line took is given back to the system before waiting.
  Fill fill(std::string* error);

 private:
  int fd_;
  int wake_fd_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;   // start of the first line not yet given out
  size_t scan_ = 0;  // bytes before this hold no line feed after pos_
  bool eof_ = false;
  // Dropping the rest of a line over the limit; prefix_ holds its start.
  bool skipping_ = false;
  std::string prefix_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_STDIO_LINE_READER_H_
