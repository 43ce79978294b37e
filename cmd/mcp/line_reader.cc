#include "cmd/mcp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoro::mcp {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// A buffer that grew beyond this for one long line is given back once the
// line is done, so a single huge message does not pin its memory.
constexpr size_t kKeepCapacity = 1 << 20;

}  // namespace

std::optional<std::string_view> LineReader::next() {
  const void* nl = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
  if (nl != nullptr) {
    const size_t end = static_cast<const char*>(nl) - buf_.data();
    std::string_view line(buf_.data() + pos_, end - pos_);
    pos_ = scan_ = end + 1;
    return line;
  }
  scan_ = buf_.size();
  if (eof_ && pos_ < buf_.size()) {
    std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
    pos_ = scan_ = buf_.size();
    return line;
  }
  return std::nullopt;
}

LineReader::Fill LineReader::fill(std::string* error) {
  if (eof_) return Fill::kEnd;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("read /dev/stdin: ") + std::strerror(errno);
      return Fill::kError;
    }
    if (fds[1].revents != 0) return Fill::kWake;
    if (fds[0].revents != 0) break;
  }
  // Lines already given out are dropped before reading more; a long line
  // keeps its bytes and its scan position.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  if (buf_.empty() && buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
  char chunk[kReadSize];
  ssize_t n;
  do {
    n = ::read(fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *error = std::string("read /dev/stdin: ") + std::strerror(errno);
    return Fill::kError;
  }
  if (n == 0) {
    eof_ = true;
    return Fill::kEnd;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return Fill::kData;
}

}  // namespace halvoro::mcp
