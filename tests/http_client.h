#ifndef HALVORO_TESTS_HTTP_CLIENT_H_
#define HALVORO_TESTS_HTTP_CLIENT_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/mcp_process.h"

namespace halvoro::test {

// One HTTP answer as received.
struct HttpReply {
  int status = 0;  // 0: none (the connection closed or timed out first)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The body as JSON; null when it is not JSON.
  nlohmann::json json() const;
};

// A blocking HTTP/1.1 client on one connection to 127.0.0.1, for tests: it
// writes whatever bytes it is given and reads answers framed by
// Content-Length.
class HttpConnection {
 public:
  // Connects; a connection that cannot be made fails the current test and
  // gives a connection whose every read comes back empty.
  explicit HttpConnection(int port);
  ~HttpConnection();

  void sendRaw(std::string_view bytes);
  // Reads one answer; status 0 when the connection ends or `timeout` passes.
  HttpReply read(std::chrono::milliseconds timeout = kWait);
  // True when the server closed the connection (reads end) within `timeout`;
  // `rest`, when given, gets what arrived before the end.
  bool closedByPeer(std::chrono::milliseconds timeout = kWait,
                    std::string* rest = nullptr);

  // True once the server has read every byte sent so far on this
  // connection (its end of it holds nothing unread) within `timeout`:
  // what it does with them next, it does knowing them.
  bool readByPeer(std::chrono::milliseconds timeout = kWait);
  // POST /mcp with `body`, the usual headers, and `extra` header lines
  // ("Name: value"), then reads the answer.
  HttpReply post(std::string_view body, const std::vector<std::string>& extra,
                 std::chrono::milliseconds timeout = kWait);
  HttpReply get(std::string_view path);

 private:
  int fd_ = -1;
  std::string buffered_;
};

// True when a connection to 127.0.0.1:`port` can be made.
bool connectable(int port);

// The text of a POST /mcp request.
std::string postText(std::string_view body,
                     const std::vector<std::string>& extra);

// The 2026-era params._meta for a request, merged into `params`.
nlohmann::json modernParams(nlohmann::json params = nlohmann::json::object());

// The program in HTTP mode: started on 127.0.0.1:0 with `args`, its port
// read from its first standard error line.
struct HttpServerProcess {
  std::unique_ptr<McpProcess> process;
  int port = 0;
};
// The header line that carries `token` ("Authorization: Bearer <token>").
std::string bearer(const std::string& token);
// A tools/call request of `tool` with `arguments`.
std::string call(int id, const std::string& tool,
                 const nlohmann::json& arguments = nlohmann::json::object());

HttpServerProcess startHttpServer(std::vector<std::string> args,
                                  std::map<std::string, std::string> env = {});

}  // namespace halvoro::test

#endif  // HALVORO_TESTS_HTTP_CLIENT_H_
