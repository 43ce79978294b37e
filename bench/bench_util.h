#ifndef HALVORO_BENCH_BENCH_UTIL_H_
#define HALVORO_BENCH_BENCH_UTIL_H_

// What the end-to-end drivers share. A driver stops at its first failure:
// these helpers print one line on standard error and exit with status 1.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvoro::bench {

// "<program>: <what>" on standard error, then exit(1).
[[noreturn]] void die(const std::string& what);

// The value at rank p (0..1) of v, 0 when v is empty.
double percentile(std::vector<double> v, double p);

// Writes all of data to fd, retrying after signals.
void writeAll(int fd, std::string_view data);

// Reads lines from a descriptor; each byte is scanned once.
class Lines {
 public:
  explicit Lines(int fd, size_t room = 1 << 20) : fd_(fd), buf_(room, '\0') {}

  // The next line without its line feed; valid until the next call. The
  // end of the input ends the program.
  std::string_view next();

 private:
  int fd_;
  std::string buf_;  // its size is the room; len_ bytes are read
  size_t len_ = 0;
  size_t pos_ = 0;
  size_t scan_ = 0;
};

}  // namespace halvoro::bench

#endif  // HALVORO_BENCH_BENCH_UTIL_H_
