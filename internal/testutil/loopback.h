#ifndef HALVORO_INTERNAL_TESTUTIL_LOOPBACK_H_
#define HALVORO_INTERNAL_TESTUTIL_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace halvoro::testutil {

// A TCP socket bound to 127.0.0.1 on a port the system chose, for as long
// as the object lives. Unless `listen` is set it never listens: the port
// refuses connections, and no other process can take it meanwhile. A
// socket that cannot be bound fails the current test.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen = false)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ADD_FAILURE() << "bind: " << std::strerror(errno);
    }
    if (listen) ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const int fd_;
  int port_ = 0;
};

}  // namespace halvoro::testutil

#endif  // HALVORO_INTERNAL_TESTUTIL_LOOPBACK_H_
