#ifndef HALVORO_CMD_MCP_LINE_READER_H_
#define HALVORO_CMD_MCP_LINE_READER_H_

#include <optional>
#include <string>
#include <string_view>

namespace halvoro::mcp {

// Splits the host's input into lines: a line ends at a line feed and has no
// length limit; a final line without its line feed is still a line. Each
// input byte is scanned once, however long its line.
class LineReader {
 public:
  // Reads `fd`; fill() also returns when `wake_fd` becomes readable.
  LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // The next complete line already read, without its line feed; nullopt
  // when none is buffered. Valid until the next call of next() or fill().
  std::optional<std::string_view> next();

  enum class Fill {
    kData,   // more input arrived
    kEnd,    // the input ended; next() gives what is left
    kWake,   // the wake descriptor became readable (not drained)
    kError,  // reading failed; *error says why
  };
  // Waits for input or a wake-up, and reads what is there.
  Fill fill(std::string* error);

 private:
  int fd_;
  int wake_fd_;
  std::string buf_;
  size_t pos_ = 0;   // start of the first line not yet given out
  size_t scan_ = 0;  // bytes before this hold no line feed after pos_
  bool eof_ = false;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_LINE_READER_H_
