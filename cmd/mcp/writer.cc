#include "cmd/mcp/writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoro::mcp {

bool Writer::write(std::string_view head, std::string_view body,
                   std::string_view tail, std::string* error) {
  iovec iov[3];
  size_t count = 0;
  for (std::string_view p : {head, body, tail}) {
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_.empty()) return false;
  iovec* next = iov;
  while (count > 0) {
    const ssize_t n = ::writev(fd_, next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = std::string("write /dev/stdout: ") +
                 (n < 0 ? std::strerror(errno) : "short write");
      *error = failure_;
      failed_.store(true, std::memory_order_release);
      wake_->wake();
      return false;
    }
    // Skip what went out; a part written only in part keeps its rest.
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      if (done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --count;
      } else {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
        done = 0;
      }
    }
  }
  return true;
}

std::string Writer::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

}  // namespace halvoro::mcp
