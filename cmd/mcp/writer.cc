#include "cmd/mcp/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoro::mcp {

bool Writer::write(std::string_view lines, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_.empty()) return false;
  while (!lines.empty()) {
    const ssize_t n = ::write(fd_, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = std::string("write /dev/stdout: ") + (n < 0 ? std::strerror(errno) : "short write");
      *error = failure_;
      wake_->wake();
      return false;
    }
    lines.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Writer::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

}  // namespace halvoro::mcp
