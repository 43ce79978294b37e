/*
 * Failure exit, a rank-based percentile, full writes and buffered line reading on raw descriptors;
 * a failed write or an ended input goes to die(), so callers get no error to handle.
 */
#include "bench/bench_util.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvoro::bench {

void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: four values and p 0.5 give 0.5 * 3 + 0.5 = 2, the third smallest.
  const size_t at =
      std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[at];
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    data.remove_prefix(n);
  }
}

std::string_view Lines::next() {
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scan_, '\n', len_ - scan_)) {
      const size_t end = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + pos_, end - pos_);
      pos_ = scan_ = end + 1;
      return line;
    }
    scan_ = len_;
    if (pos_ > 0) {
      // Moves the unfinished line to the front, over the bytes of lines handed out earlier, which
      // is why a returned view lasts only until the next call.
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      scan_ -= pos_;
      pos_ = 0;
    }
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) die("the program's output ended");
    len_ += static_cast<size_t>(n);
  }
}

}  // namespace halvoro::bench
