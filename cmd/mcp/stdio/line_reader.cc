#include "cmd/mcp/stdio/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmd/mcp/calls/heap.h"

namespace halvoro::mcp {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// A buffer that grew beyond this for one long line is given back once the
// line is done, so a single huge message does not pin its memory.
constexpr size_t kKeepCapacity = 1 << 20;
// How much of a line over the limit is kept, to find its id in.
constexpr size_t kPrefixSize = 64 * 1024;

}  // namespace

std::optional<LineReader::Line> LineReader::next() {
  const void* nl = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
  if (skipping_) {
    if (nl == nullptr && !eof_) {
      // Still inside the long line: its bytes so far are dropped.
      buf_.clear();
      pos_ = scan_ = 0;
      return std::nullopt;
    }
    const size_t end = nl != nullptr
                           ? static_cast<const char*>(nl) - buf_.data() + 1
                           : buf_.size();
    pos_ = scan_ = end;
    skipping_ = false;
    return Line{.text = prefix_, .too_long = true};
  }
  if (nl != nullptr) {
    const size_t end = static_cast<const char*>(nl) - buf_.data();
    if (end - pos_ > max_line_) {
      prefix_.assign(buf_, pos_, std::min(kPrefixSize, end - pos_));
      pos_ = scan_ = end + 1;
      return Line{.text = prefix_, .too_long = true};
    }
    std::string_view line(buf_.data() + pos_, end - pos_);
    pos_ = scan_ = end + 1;
    return Line{.text = line};
  }
  scan_ = buf_.size();
  if (buf_.size() - pos_ > max_line_) {
    // Over the limit with no end in sight: keep its start, drop the rest.
    prefix_.assign(buf_, pos_, std::min(kPrefixSize, buf_.size() - pos_));
    buf_.clear();
    pos_ = scan_ = 0;
    skipping_ = true;
    if (eof_) return next();
    return std::nullopt;
  }
  if (eof_ && pos_ < buf_.size()) {
    std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
    pos_ = scan_ = buf_.size();
    return Line{.text = line};
  }
  return std::nullopt;
}

LineReader::Fill LineReader::fill(std::string* error) {
  if (eof_) return Fill::kEnd;
  // Lines already given out are dropped before reading more; a long line
  // keeps its bytes and its scan position.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  if (buf_.capacity() > kKeepCapacity && buf_.size() < kKeepCapacity / 2) {
    std::string(buf_).swap(buf_);
    releaseFreedMemory();
  }
  if (!skipping_ && prefix_.capacity() > 0) std::string().swap(prefix_);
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
