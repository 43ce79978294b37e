#include "tests/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

namespace halvoro::test {

using nlohmann::json;
using std::chrono::steady_clock;

// A body that is not JSON gives a discarded value instead of an exception.
json HttpReply::json() const {
  return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

namespace {

// A socket connected to 127.0.0.1:`port`, or -1.
int connectTo(int port) {
  // Close-on-exec keeps programs started later from inheriting the socket; a copy held there would
  // keep the connection open after it is closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The bytes the server's end of the loopback connection from local port
// `from` to port `to` holds unread (rx_queue of /proc/net/tcp); nullopt
// when there is no such socket.
std::optional<unsigned long> unreadAtPeer(int from, int to) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    // "sl: local_address rem_address st tx_queue:rx_queue ...", ports in hex.
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    auto port = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (local.empty() || remote.empty() || queues.empty()) continue;
    if (port(local) != to || port(remote) != from) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// The local port of socket `fd`, or of its peer; 0 when unknown.
int portOf(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  const int rc = peer ? ::getpeername(fd, a, &len) : ::getsockname(fd, a, &len);
  return rc == 0 ? ntohs(addr.sin_port) : 0;
}

}  // namespace

bool HttpConnection::readByPeer(std::chrono::milliseconds timeout) {
  const int from = portOf(fd_, false), to = portOf(fd_, true);
  for (auto end = steady_clock::now() + timeout; steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (unreadAtPeer(from, to) == 0ul) return true;
  }
  return false;
}

bool connectable(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A failed connect marks the test as failed but does not stop it. fd_ stays -1, which the other
// methods check before using the socket.
HttpConnection::HttpConnection(int port) : fd_(connectTo(port)) {
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::sendRaw(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would kill the test with
    // SIGPIPE. A send may also take part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one reply within the timeout. The status is set last, so a reply cut short by a timeout or
// a close comes back without it, though its headers may be filled in.
HttpReply HttpConnection::read(std::chrono::milliseconds timeout) {
  HttpReply reply;
  const auto deadline = steady_clock::now() + timeout;
  auto fill = [&]() -> bool {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - steady_clock::now());
    // A negative time must not reach poll(), which would take it as waiting without end.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  std::string head = buffered_.substr(0, end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters long, and the code starts at offset 9.
  if (status_line.size() < 12) return reply;
  int status = std::atoi(status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are stored in lower case, so tests look up "www-authenticate" however the server
      // spells it. A repeated header keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      size_t v = line.find_first_not_of(' ', colon + 1);
      reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next + 2;
  }
  // The body is measured by Content-Length alone; without that header it counts as empty.
  size_t length = std::stoul(reply.header("content-length").empty()
                                 ? "0"
                                 : reply.header("content-length"));
  while (buffered_.size() < end + 4 + length) {
    if (!fill()) return reply;
  }
  reply.body = buffered_.substr(end + 4, length);
  // Removes just this reply, its 4-byte blank line included. Bytes of a following reply stay
  // buffered.
  buffered_.erase(0, end + 4 + length);
  reply.status = status;
  if (status == 100) return read(timeout);  // an interim answer
  return reply;
}

// True once the connection has ended, whether by an orderly close, a reset or never having been
// open; false if the time runs out first. What arrives meanwhile goes to `rest`, after the bytes
// already buffered, and not into buffered_, so a later read() would not find it.
bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout,
                                  std::string* rest) {
  const auto deadline = steady_clock::now() + timeout;
  if (rest) *rest = buffered_;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (rest) rest->append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string postText(std::string_view body,
                     const std::vector<std::string>& extra) {
  std::string text =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n";
  // Each extra entry is a whole header line without its line end, as bearer() makes it.
  for (const std::string& h : extra) text += h + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text.append(body);
  return text;
}

HttpReply HttpConnection::post(std::string_view body,
                               const std::vector<std::string>& extra,
                               std::chrono::milliseconds timeout) {
  sendRaw(postText(body, extra));
  return read(timeout);
}

HttpReply HttpConnection::get(std::string_view path) {
  sendRaw("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return read();
}

// Adds to an existing _meta and keeps its other members, replacing these two if present.
json modernParams(json params) {
  params["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
  params["_meta"]["io.modelcontextprotocol/clientCapabilities"] =
      json::object();
  return params;
}

// Port 0 lets the system pick a free port, so tests can run side by side. A caller's own
// HALVORO_HTTP_THREADS wins, as try_emplace leaves an existing entry alone.
HttpServerProcess startHttpServer(std::vector<std::string> args,
                                  std::map<std::string, std::string> env) {
  args.insert(args.begin(), {"-http", "127.0.0.1:0"});
  // Several serving threads on any machine, so that every test's
  // connections and backend answers cross them.
  env.try_emplace("HALVORO_HTTP_THREADS", "3");
  HttpServerProcess s;
  s.process = McpProcess::Start(
      mcpBinary(), {.args = std::move(args), .env = std::move(env)});
  if (!s.process->waitForStderr("MCP HTTP listening on 127.0.0.1:")) {
    ADD_FAILURE() << "no listening line: " << s.process->stderrText();
    return s;
  }
  std::smatch m;
  const std::string err = s.process->stderrText();
  // The line end is part of the pattern so that a port still being written, such as 41 of 41873,
  // is not taken for the whole number.
  if (std::regex_search(err, m,
                        std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n"))) {
    s.port = std::stoi(m[1]);
  } else {
    // The line may not have arrived whole yet.
    s.process->waitForStderr("\n");
    const std::string again = s.process->stderrText();
    if (std::regex_search(again, m,
                          std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      s.port = std::stoi(m[1]);
  }
  return s;
}

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

std::string call(int id, const std::string& tool,
                 const nlohmann::json& arguments) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

}  // namespace halvoro::test
