// http_load: MCP tool calls over keep-alive HTTP/1.1 from a lean client, and
// the same calls over a program's standard input and output, to set the two
// transports and other servers side by side.
//
//   http_load --url http://127.0.0.1:N/mcp [options]
//       K connections, each with one tools/call in flight
//   http_load --url ... --idle-connections M [--hold-ms MS]
//       M idle keep-alive connections and the server's resident memory
//   http_load --stdio [options] -- PROGRAM [ARGS...]
//       the same calls, K in flight, over PROGRAM's standard input and output
//   http_load --summarize FILE...
//       medians per driver, server, transport, tool and K, and the targets
//
//   http_load --scaling FILE...
//       the thread-scaling table of runs made with --server-threads, beside
//       the floor (nginx), status beside the backend's own ceiling (lines
//       of grpc_load --ceiling-of in the same files), and the ratios the
//       targets name
//
// Options: -k K (default 1), -n CALLS (2000), -w WARMUP (500), --tool NAME,
// --args JSON ({}), --expect TEXT, --token T (Authorization: Bearer T),
// --pid PID[,PID...] (the server, for its CPU summed over the processes
// given, and the first one's memory; --stdio measures its child),
// --label NAME, --out FILE (append the JSON line), --timeout-ms MS (10000),
// --duration-ms MS (over HTTP: as many calls as fit in MS instead of -n),
// --drivers D (over HTTP: D driver processes, each with its share of the K
// connections, warm-up and calls, measured over the time all of them drive),
// --fixed-body (answers are one fixed body, as from a plain HTTP server:
// only HTTP 200 and a body are checked), --server-threads N (recorded: the
// server's threads or worker processes).
//
// Every answer is checked: HTTP 200, one JSON-RPC response (a JSON body, or
// an event stream with one data line) with jsonrpc "2.0" and the id sent, a
// result without "isError":true that contains --expect (--fixed-body checks
// less). A run prints a short
// table and one JSON line whose fields are named as those of the Node driver
// httpbench.mjs, so runs of both drivers sit in one file and --summarize
// reads both. Server CPU is utime+stime of /proc/PID/stat (all threads, clock
// ticks: keep runs a few seconds long); the driver's own CPU comes from
// getrusage. bench/http_side_by_side.sh runs the servers interleaved.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "nlohmann/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using halvoro::bench::die;
using halvoro::bench::Lines;
using halvoro::bench::percentile;
using halvoro::bench::writeAll;
using nlohmann::json;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Options {
  std::string url;
  std::vector<std::string> stdio_argv;
  bool stdio = false;
  size_t k = 1;
  size_t calls = 2000;
  size_t warmup = 500;
  size_t idle = 0;
  int hold_ms = 3000;
  int timeout_ms = 10000;
  std::string tool;
  std::string args = "{}";
  std::string expect;
  std::string token;
  pid_t pid = 0;
  std::vector<pid_t> pids;  // their CPU is the server's
  std::string label;
  std::string out;
  int duration_ms = 0;
  size_t drivers = 1;
  bool fixed_body = false;
  std::string server_threads;
};

// ---------- the server's process ----------

// utime+stime of every thread of `pid`, in microseconds (clock-tick steps).
double serverCpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return NAN;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double serverCpuMicros(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += serverCpuMicros(p);
  return sum;
}

double ownCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec +
         u.ru_stime.tv_usec;
}

// Resident memory, threads and open descriptors of `pid`.
json serverMemory(pid_t pid) {
  if (pid <= 0) return nullptr;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/status");
  std::string line;
  json m = {{"rss_kb", nullptr}, {"hwm_kb", nullptr}, {"threads", nullptr}};
  auto value = [&](const char* key, const char* name) {
    if (line.rfind(key, 0) == 0)
      m[name] = std::atol(line.c_str() + std::strlen(key));
  };
  while (std::getline(in, line)) {
    value("VmRSS:", "rss_kb");
    value("VmHWM:", "hwm_kb");
    value("Threads:", "threads");
  }
  int fds = 0;
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) fds += e->d_name[0] != '.';
    closedir(d);
  }
  m["fds"] = fds;
  return m;
}

// ---------- checking an answer ----------

// The index just past the JSON value that starts at s[i], or npos when s
// ends first.
size_t skipValue(std::string_view s, size_t i) {
  auto skipString = [&] {
    for (++i; i < s.size() && s[i] != '"'; ++i) i += s[i] == '\\';
  };
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') {
    skipString();
    return i < s.size() ? i + 1 : std::string_view::npos;
  }
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
    return i;
  }
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '"') {
      skipString();
    } else if (s[i] == '{' || s[i] == '[') {
      ++depth;
    } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
    ++i;
  return i;
}

// The members of the object `s` (keys with their quotes, raw values), or
// nothing when `s` is not one object. Nested values are skipped unparsed:
// this runs once per call and the driver must stay cheap.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>>
members(std::string_view s) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t i = skipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipBlanks(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t key_end = skipValue(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = s.substr(i, key_end - i);
    i = skipBlanks(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipBlanks(s, i + 1);
    const size_t end = skipValue(s, i);
    if (end == std::string_view::npos || end == i) return std::nullopt;
    out.emplace_back(key, s.substr(i, end - i));
    i = skipBlanks(s, end);
    if (i < s.size() && s[i] == '}') {
      return skipBlanks(s, i + 1) == s.size() ? std::optional(out)
                                              : std::nullopt;
    }
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skipBlanks(s, i + 1);
  }
}

// Counts of failed checks, by kind, as the Node driver names them.
struct Errors {
  std::map<std::string, size_t> by_kind;
  std::string first;
  size_t total = 0;
  void add(const std::string& kind, const std::string& what) {
    ++by_kind[kind];
    if (total++ == 0) first = kind + ": " + what;
  }
  json toJson() const {
    json j = json::object();
    for (const char* k : {"http_status", "content_type", "parse", "sse",
                          "envelope", "rpc", "tool", "mismatch"})
      j[k] = 0;
    for (const auto& [k, n] : by_kind) j[k] = n;
    j["total"] = total;
    return j;
  }
  // Adds the counts of another driver's toJson() and first error.
  void merge(const json& counts, const std::string& its_first) {
    for (const auto& [k, n] : counts.items()) {
      if (k == "total" || n.get<size_t>() == 0) continue;
      by_kind[k] += n.get<size_t>();
    }
    if (total == 0) first = its_first;
    total += counts.value("total", size_t{0});
  }
};

// Checks one JSON-RPC response text for the call `id`.
void checkAnswer(std::string_view text, long id, const std::string& expect,
                 Errors* errors) {
  const auto m = members(text);
  if (!m) {
    errors->add("parse", std::string(text.substr(0, 200)));
    return;
  }
  std::string_view version, got_id, result, error;
  for (const auto& [key, value] : *m) {
    if (key == R"("jsonrpc")") version = value;
    if (key == R"("id")") got_id = value;
    if (key == R"("result")") result = value;
    if (key == R"("error")") error = value;
  }
  if (version != R"("2.0")") {
    errors->add("envelope", std::string(text.substr(0, 200)));
  } else if (got_id != std::to_string(id)) {
    errors->add("mismatch", "id " + std::string(got_id) + " for call " +
                                std::to_string(id));
  } else if (!error.empty() || result.empty()) {
    errors->add("rpc", std::string(text.substr(0, 200)));
  } else if (result.find(R"("isError":true)") != std::string_view::npos ||
             result.find(expect) == std::string_view::npos) {
    errors->add("tool", std::string(result.substr(0, 200)));
  }
}

// ---------- HTTP/1.1 ----------

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

struct Response {
  int status = 0;
  bool close = false;
  bool event_stream = false;
  std::string session;    // Mcp-Session-Id, when the server hands one out
  std::string_view body;  // into the buffer parsed, or into `decoded`
  std::string decoded;    // a chunked body, put together
};

// Decodes a chunked body that starts at buf[at]; returns the index past it,
// 0 when more bytes are needed.
size_t dechunk(std::string_view buf, size_t at, std::string* body) {
  body->clear();
  for (;;) {
    const size_t eol = buf.find("\r\n", at);
    if (eol == std::string_view::npos) return 0;
    const size_t size = std::strtoul(buf.data() + at, nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      // Trailers, then an empty line.
      for (;;) {
        const size_t end = buf.find("\r\n", at);
        if (end == std::string_view::npos) return 0;
        if (end == at) return end + 2;
        at = end + 2;
      }
    }
    if (buf.size() < at + size + 2) return 0;
    body->append(buf.substr(at, size));
    at += size + 2;
  }
}

// Parses the response at the front of `buf`: its length when whole, 0 when
// more bytes are needed. A malformed head ends the run.
size_t parseResponse(std::string_view buf, Response* r) {
  const size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (buf.size() > 65536) die("response head over 64 KiB");
    return 0;
  }
  const std::string_view head = buf.substr(0, head_end);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/")
    die("not an HTTP response: " + std::string(head.substr(0, 80)));
  r->status = std::atoi(head.data() + 9);
  r->close = head.substr(0, 8) == "HTTP/1.0";
  r->event_stream = false;
  long length = -1;
  bool chunked = false;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trim(line.substr(colon + 1));
      if (equalsNoCase(name, "content-length")) {
        length = std::atol(std::string(value).c_str());
      } else if (equalsNoCase(name, "transfer-encoding")) {
        chunked = value.find("chunked") != std::string_view::npos;
      } else if (equalsNoCase(name, "connection")) {
        r->close = equalsNoCase(value, "close");
      } else if (equalsNoCase(name, "content-type")) {
        r->event_stream = value.find("text/event-stream") == 0;
      } else if (equalsNoCase(name, "mcp-session-id")) {
        r->session = value;
      }
    }
    at = end < head.size() ? end : std::string_view::npos;
  }
  const size_t body_at = head_end + 4;
  if (chunked) {
    const size_t end = dechunk(buf, body_at, &r->decoded);
    r->body = r->decoded;
    return end;
  }
  if (length < 0) {
    // Status codes without a body (202, 204) carry no length.
    if (r->status == 202 || r->status == 204 || r->status == 304)
      length = 0;
    else
      die("response without Content-Length or chunked encoding");
  }
  if (buf.size() < body_at + length) return 0;
  r->body = buf.substr(body_at, length);
  return body_at + length;
}

// The JSON-RPC text of an answer: the body, or the data of an event stream
// of exactly one event.
std::optional<std::string> eventData(std::string_view body) {
  std::string data;
  int events = 0;
  bool in_event = false;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      events += in_event;
      in_event = false;
    } else if (line.substr(0, 5) == "data:") {
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (in_event) data.push_back('\n');
      data.append(line);
      in_event = true;
    }
    at = end + 1;
  }
  events += in_event;
  if (events != 1) return std::nullopt;
  return data;
}

struct Endpoint {
  sockaddr_in addr{};
  std::string host;  // the Host header
  std::string path;
};

Endpoint parseUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) die("--url must start with http://");
  const size_t slash = url.find('/', kScheme.size());
  Endpoint e;
  e.host = url.substr(kScheme.size(), slash - kScheme.size());
  e.path = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = e.host.rfind(':');
  std::string name = e.host.substr(0, colon);
  if (name == "localhost") name = "127.0.0.1";
  e.addr.sin_family = AF_INET;
  e.addr.sin_port = htons(
      colon == std::string::npos ? 80 : std::atoi(e.host.c_str() + colon + 1));
  if (inet_pton(AF_INET, name.c_str(), &e.addr.sin_addr) != 1)
    die("--url needs an IPv4 address or localhost: " + url);
  return e;
}

struct Stats {
  size_t answered = 0;
  double wall_ms = 0;
  std::vector<double> latency_ms;
  size_t new_connections = 0;
  double server_cpu_us = NAN;  // per call
  double own_cpu_us = 0;       // per call
};

// One keep-alive HTTP/1.1 connection with at most one request in flight.
struct Conn {
  int fd = -1;
  std::string buf;  // its size is the room; len bytes are read
  size_t len = 0;
  long id = 0;  // the call in flight, 0 when none
  Clock::time_point sent{};
};

// The client: connections to one endpoint, an epoll set over them.
class HttpClient {
 public:
  explicit HttpClient(const Options& o)
      : o_(o), endpoint_(parseUrl(o.url)), epoll_(epoll_create1(0)) {
    if (epoll_ < 0) die("epoll_create1");
    head_ = "POST " + endpoint_.path + " HTTP/1.1\r\nHost: " + endpoint_.host +
            "\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\n"
            "MCP-Protocol-Version: 2025-11-25\r\n";
    if (!o.token.empty()) head_ += "Authorization: Bearer " + o.token + "\r\n";
    call_tail_ = R"(,"method":"tools/call","params":{"name":")" + o.tool +
                 R"(","arguments":)" + o.args + "}}";
  }
  ~HttpClient() {
    closeAll();
    close(epoll_);
  }

  Errors& errors() { return errors_; }
  size_t open() const { return conns_.size(); }

  // initialize, then notifications/initialized, on connection 0.
  json handshake() {
    while (conns_.empty()) connectOne();
    const auto t0 = Clock::now();
    Response r;
    exchange(
        0,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-11-25","capabilities":{},"clientInfo":{"name":"http_load","version":"1"}}})",
        &r);
    if (r.status != 200)
      die("initialize: HTTP " + std::to_string(r.status) + " " +
          std::string(r.body.substr(0, 200)));
    json out = {{"initialize_ms", millis(Clock::now() - t0)}};
    std::string text(r.body);
    if (r.event_stream) text = eventData(r.body).value_or("");
    const json answer = json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.contains("result"))
      die("initialize: " + text.substr(0, 200));
    out["server_info"] = answer["result"].value("serverInfo", json::object());
    out["session"] = !r.session.empty();
    if (!r.session.empty())
      head_ += "Mcp-Session-Id: " + std::string(r.session) + "\r\n";
    exchange(0, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             &r);
    out["initialized_status"] = r.status;
    if (r.status != 202 && r.status != 200)
      die("notifications/initialized: HTTP " + std::to_string(r.status));
    return out;
  }

  // `n` calls over connections [first, first + k), one in flight on each;
  // opens the connections missing. With a `deadline`, no call is sent after
  // it, and the run ends once the calls in flight are answered.
  Stats drive(size_t first, size_t k, size_t n,
              Clock::time_point deadline = {}) {
    while (conns_.size() < first + k) connectOne();
    Stats s;
    s.latency_ms.reserve(std::min(n, size_t{1} << 20));
    size_t sent = 0;
    for (size_t i = first; i < first + std::min(k, n); ++i, ++sent) sendCall(i);
    epoll_event events[256];
    const auto t0 = Clock::now();
    while (s.answered < n) {
      const int ready = epoll_wait(epoll_, events, 256, o_.timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0)
        die("no answer within " + std::to_string(o_.timeout_ms) + " ms");
      for (int e = 0; e < ready; ++e) {
        const size_t i = events[e].data.u32;
        Response r;
        // One call is in flight per connection: after its answer nothing
        // more is to be read until the next call goes out.
        if (readResponse(i, &r)) {
          Conn& c = conns_[i];
          const Clock::time_point now = Clock::now();
          s.latency_ms.push_back(millis(now - c.sent));
          check(r, c.id);
          c.id = 0;
          ++s.answered;
          consume(i);
          if (r.close) {
            reconnect(i);
            ++s.new_connections;
          }
          if (sent < n && (deadline == Clock::time_point{} || now < deadline)) {
            sendCall(i);
            ++sent;
          } else {
            n = sent;  // the last calls are in flight
          }
        }
      }
    }
    s.wall_ms = millis(Clock::now() - t0);
    return s;
  }

  // Connections still open: the server has not closed them.
  size_t stillOpen() const {
    size_t n = 0;
    for (const Conn& c : conns_) {
      char byte;
      const ssize_t got = recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      n += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return n;
  }

  void closeAll() {
    for (Conn& c : conns_) close(c.fd);
    conns_.clear();
  }

 private:
  int dial() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&endpoint_.addr),
                sizeof endpoint_.addr) != 0)
      die(std::string("connect: ") + std::strerror(errno));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  void watch(size_t i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, conns_[i].fd, &ev) != 0)
      die(std::string("epoll_ctl: ") + std::strerror(errno));
  }

  void connectOne() {
    conns_.push_back(Conn{.fd = dial(), .buf = std::string(16384, '\0')});
    watch(conns_.size() - 1);
  }

  void reconnect(size_t i) {
    close(conns_[i].fd);
    conns_[i].fd = dial();
    conns_[i].len = 0;
    watch(i);
  }

  void send(size_t i, long id, std::string_view body) {
    Conn& c = conns_[i];
    std::string req = head_;
    req += "Content-Length: ";
    req += std::to_string(body.size());
    req += "\r\n\r\n";
    req += body;
    c.id = id;
    c.sent = Clock::now();
    std::string_view rest = req;
    while (!rest.empty()) {
      const ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{.fd = c.fd, .events = POLLOUT, .revents = 0};
        poll(&p, 1, o_.timeout_ms);
      } else if (n < 0 && errno != EINTR) {
        die(std::string("send: ") + std::strerror(errno));
      }
    }
  }

  void sendCall(size_t i) {
    const long id = ++next_id_;
    body_.assign(R"({"jsonrpc":"2.0","id":)");
    body_ += std::to_string(id);
    body_ += call_tail_;
    send(i, id, body_);
  }

  // Reads what connection i has and parses a whole response, if there is
  // one, into r (valid until consume(i)).
  bool readResponse(size_t i, Response* r) {
    Conn& c = conns_[i];
    if (c.id == 0) {
      // Nothing was asked here: the server closed the connection. Stop
      // watching it (stillOpen() counts it as closed).
      char byte;
      if (recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      return false;
    }
    for (;;) {
      if (const size_t n = parseResponse({c.buf.data(), c.len}, r)) {
        c.len -= n;
        pending_ = n;
        return true;
      }
      if (c.buf.size() - c.len < 4096) c.buf.resize(c.buf.size() * 2);
      const ssize_t got =
          read(c.fd, c.buf.data() + c.len, c.buf.size() - c.len);
      if (got > 0) {
        c.len += got;
      } else if (got == 0) {
        die("the server closed a connection with a call in flight");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
      } else if (errno != EINTR) {
        die(std::string("read: ") + std::strerror(errno));
      }
    }
  }

  // Drops the response readResponse returned.
  void consume(size_t i) {
    Conn& c = conns_[i];
    if (c.len > 0) std::memmove(c.buf.data(), c.buf.data() + pending_, c.len);
    pending_ = 0;
  }

  // One request on connection i, waited for.
  void exchange(size_t i, std::string_view body, Response* r) {
    send(i, -1, body);
    pollfd p{.fd = conns_[i].fd, .events = POLLIN, .revents = 0};
    while (!readResponse(i, r)) {
      if (poll(&p, 1, o_.timeout_ms) == 0) die("no answer to a handshake");
    }
    // The response's views stay valid: nothing is read until the next call.
    conns_[i].id = 0;
    if (r->body.data() != r->decoded.data()) {
      r->decoded.assign(r->body);
      r->body = r->decoded;
    }
    consume(i);
  }

  void check(const Response& r, long id) {
    if (r.status != 200) {
      errors_.add("http_status", std::to_string(r.status) + " " +
                                     std::string(r.body.substr(0, 200)));
    } else if (o_.fixed_body) {
      if (r.body.empty()) errors_.add("parse", "an empty body");
    } else if (r.event_stream) {
      const std::optional<std::string> data = eventData(r.body);
      if (!data)
        errors_.add("sse", std::string(r.body.substr(0, 200)));
      else
        checkAnswer(*data, id, o_.expect, &errors_);
    } else {
      checkAnswer(r.body, id, o_.expect, &errors_);
    }
  }

  const Options& o_;
  Endpoint endpoint_;
  int epoll_;
  std::string head_;  // request line and the headers every request carries
  std::string call_tail_;
  std::string body_;
  std::vector<Conn> conns_;
  size_t pending_ = 0;  // length of the response readResponse returned
  long next_id_ = 0;
  Errors errors_;
};

// ---------- the same calls over a program's stdio ----------

class StdioClient {
 public:
  explicit StdioClient(const Options& o) : o_(o) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) die("pipe");
    std::vector<char*> argv;
    for (const std::string& a : o.stdio_argv)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
    lines_.emplace(out_, 1 << 16);
    call_tail_ = R"(,"method":"tools/call","params":{"name":")" + o.tool +
                 R"(","arguments":)" + o.args + "}}\n";
  }
  ~StdioClient() {
    close(in_);
    int status;
    waitpid(pid_, &status, 0);
    close(out_);
  }

  pid_t pid() const { return pid_; }
  Errors& errors() { return errors_; }

  json handshake() {
    const auto t0 = Clock::now();
    writeAll(
        in_,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-11-25","capabilities":{},"clientInfo":{"name":"http_load","version":"1"}}})"
        "\n");
    const json answer = json::parse(lines_->next(), nullptr, false);
    if (answer.is_discarded() || !answer.contains("result"))
      die("initialize over stdio failed");
    writeAll(in_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                  "\n");
    return {
        {"initialize_ms", millis(Clock::now() - t0)},
        {"server_info", answer["result"].value("serverInfo", json::object())},
        {"session", false}};
  }

  // `n` calls with `k` in flight; answers may come in any order.
  Stats drive(size_t k, size_t n) {
    Stats s;
    s.latency_ms.reserve(std::min(n, size_t{1} << 20));
    std::vector<Clock::time_point> sent(n);
    const long base = next_id_;
    size_t next = 0;
    std::string line;
    auto send = [&] {
      line.assign(R"({"jsonrpc":"2.0","id":)");
      line += std::to_string(base + static_cast<long>(next));
      line += call_tail_;
      sent[next++] = Clock::now();
      writeAll(in_, line);
    };
    const auto t0 = Clock::now();
    while (next < std::min(k, n)) send();
    while (s.answered < n) {
      const std::string_view answer = lines_->next();
      const auto now = Clock::now();
      const auto m = members(answer);
      long id = -1;
      if (m) {
        for (const auto& [key, value] : *m)
          if (key == R"("id")") id = std::atol(std::string(value).c_str());
      }
      const size_t at = static_cast<size_t>(id - base);
      if (id < base || at >= n) die("answer to an unknown id");
      checkAnswer(answer, id, o_.expect, &errors_);
      s.latency_ms.push_back(millis(now - sent[at]));
      ++s.answered;
      if (next < n) send();
    }
    s.wall_ms = millis(Clock::now() - t0);
    next_id_ += static_cast<long>(n);
    return s;
  }

 private:
  const Options& o_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string call_tail_;
  std::optional<Lines> lines_;  // the program's output
  long next_id_ = 1;
  Errors errors_;
};

// ---------- a run ----------

json hostInfo() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model;
  while (model.empty() && std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0)
      model = std::string(trim(line.substr(line.find(':') + 1)));
  }
  double load = NAN;
  std::ifstream("/proc/loadavg") >> load;
  return {{"nproc", std::thread::hardware_concurrency()},
          {"cpu_model", model},
          {"load_1min", load}};
}

std::string isoNow() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

// This machine's CPU time in clock ticks since boot (/proc/stat): what its
// processes and the kernel used, and what a hypervisor took for others
// (steal). Zeros where the file is not there.
struct HostTicks {
  double used = 0, stolen = 0;
};

HostTicks hostTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0,
         softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >>
      steal;
  if (!in || cpu != "cpu") return {};
  return {user + nice + system + irq + softirq, steal};
}

// The share of the busy time between two readings that the host took, in
// percent: on a shared virtual machine, a run with much of it stolen says
// more about the neighbours than about the server.
json stolenPercent(const HostTicks& a, const HostTicks& b) {
  const double used = b.used - a.used, stolen = b.stolen - a.stolen;
  if (used + stolen <= 0) return nullptr;
  return 100 * stolen / (used + stolen);
}

// The figures of a measured run into rec; CPU in microseconds over it.
void record(const Stats& s, double server_cpu_us, double own_cpu_us,
            json server_memory, json* rec) {
  const std::vector<double>& lat = s.latency_ms;
  double sum = 0;
  for (double v : lat) sum += v;
  (*rec)["answered"] = s.answered;
  (*rec)["wall_ms"] = s.wall_ms;
  (*rec)["calls_per_s"] = s.answered / (s.wall_ms / 1000);
  (*rec)["p50_ms"] = percentile(lat, 0.5);
  (*rec)["p90_ms"] = percentile(lat, 0.9);
  (*rec)["p99_ms"] = percentile(lat, 0.99);
  (*rec)["max_ms"] =
      lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  (*rec)["mean_ms"] = lat.empty() ? 0 : sum / lat.size();
  (*rec)["new_connections"] = s.new_connections;
  const double calls = static_cast<double>(std::max<size_t>(1, s.answered));
  (*rec)["server_cpu_us_per_call"] =
      std::isnan(server_cpu_us) ? json(nullptr) : json(server_cpu_us / calls);
  (*rec)["client_cpu_us_per_call"] = own_cpu_us / calls;
  // Cores the driver kept busy: near the number of driver processes, the
  // driver may be what limits the run.
  (*rec)["driver_busy_cores"] = own_cpu_us / (s.wall_ms * 1000);
  (*rec)["server"] = std::move(server_memory);
}

// Runs the warm-up and the measured calls; `drive(n, deadline)` makes n
// calls, or as many as fit before the deadline when one is set.
template <typename Drive>
void measure(const Options& o, const std::vector<pid_t>& pids, Drive drive,
             json* rec) {
  if (o.warmup > 0) drive(o.warmup, Clock::time_point{});
  const double server0 = pids.empty() ? NAN : serverCpuMicros(pids);
  const double own0 = ownCpuMicros();
  const HostTicks host0 = hostTicks();
  const Stats s =
      o.duration_ms > 0
          ? drive(SIZE_MAX,
                  Clock::now() + std::chrono::milliseconds(o.duration_ms))
          : drive(o.calls, Clock::time_point{});
  const double own1 = ownCpuMicros();
  const double server1 = pids.empty() ? NAN : serverCpuMicros(pids);
  (*rec)["host_stolen_pct"] = stolenPercent(host0, hostTicks());
  record(s, server1 - server0, own1 - own0,
         serverMemory(pids.empty() ? 0 : pids[0]), rec);
}

// ---------- several driver processes ----------

// The byte the other end writes next; 0 when it has ended.
char readByte(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0 || errno != EINTR) return 0;
  }
}

std::string readToEnd(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, n);
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// One driver process: its handshake and warm-up, "r" up, then on "g" from
// the parent its calls, "d" up when done, and its figures as JSON.
[[noreturn]] void driverProcess(const Options& o, size_t k, size_t n,
                                size_t warmup, int up, int down) {
  HttpClient c(o);
  json out = {{"handshake", c.handshake()}};
  if (warmup > 0) c.drive(0, k, warmup);
  writeAll(up, "r");
  if (readByte(down) != 'g') _exit(1);
  const double own0 = ownCpuMicros();
  const Stats s =
      o.duration_ms > 0
          ? c.drive(0, k, SIZE_MAX,
                    Clock::now() + std::chrono::milliseconds(o.duration_ms))
          : c.drive(0, k, n);
  const double own1 = ownCpuMicros();
  writeAll(up, "d");
  out.update({{"answered", s.answered},
              {"wall_ms", s.wall_ms},
              {"new_connections", s.new_connections},
              {"latency_ms", s.latency_ms},
              {"own_cpu_us", own1 - own0},
              {"errors", c.errors().toJson()},
              {"first_error", c.errors().first}});
  writeAll(up, out.dump());
  _exit(0);
}

// o.drivers processes share the K connections, the warm-up and the calls;
// the run is timed from the moment all are warm to the moment the last one
// is done, and the server's CPU is read at those two moments.
void measureDrivers(const Options& o, json* rec, Errors* errors) {
  const size_t d = std::min(o.drivers, o.k);
  auto share = [d](size_t total, size_t i) {
    return total / d + (i < total % d ? 1 : 0);
  };
  struct Driver {
    pid_t pid;
    int up, down;
  };
  std::vector<Driver> drivers;
  std::fflush(stdout);
  for (size_t i = 0; i < d; ++i) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      driverProcess(o, share(o.k, i), share(o.calls, i), share(o.warmup, i),
                    up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    drivers.push_back({pid, up[0], down[1]});
  }
  for (const Driver& dr : drivers)
    if (readByte(dr.up) != 'r') die("a driver process ended before its run");
  const double server0 = serverCpuMicros(o.pids);
  const HostTicks host0 = hostTicks();
  const auto t0 = Clock::now();
  for (const Driver& dr : drivers) writeAll(dr.down, "g");
  for (const Driver& dr : drivers)
    if (readByte(dr.up) != 'd') die("a driver process ended during its run");
  Stats s;
  s.wall_ms = millis(Clock::now() - t0);
  const double server1 = serverCpuMicros(o.pids);
  (*rec)["host_stolen_pct"] = stolenPercent(host0, hostTicks());
  json memory = serverMemory(o.pid);  // before the drivers' connections close
  double own = 0;
  for (const Driver& dr : drivers) {
    const json r = json::parse(readToEnd(dr.up), nullptr, false);
    close(dr.up);
    close(dr.down);
    int status = 0;
    waitpid(dr.pid, &status, 0);
    if (r.is_discarded() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die("a driver process failed");
    if (!rec->contains("initialize_ms")) rec->update(r["handshake"]);
    s.answered += r["answered"].get<size_t>();
    s.new_connections += r["new_connections"].get<size_t>();
    for (const json& v : r["latency_ms"]) s.latency_ms.push_back(v);
    own += r["own_cpu_us"].get<double>();
    errors->merge(r["errors"], r["first_error"]);
  }
  record(s, o.pids.empty() ? NAN : server1 - server0, own, std::move(memory),
         rec);
}

// M warm-up calls over 100 connections (then closed), then M connections
// opened 100 at a time with one call each, held idle.
void idleMode(const Options& o, HttpClient& c, json* rec) {
  constexpr size_t kBatch = 100;
  const size_t m = o.idle;
  (*rec)["connections"] = m;
  (*rec)["hold_ms"] = o.hold_ms;
  (*rec)["warmup"] = m;
  c.drive(0, kBatch, m);
  c.closeAll();
  (*rec)["server_warm"] = serverMemory(o.pid);
  const auto t0 = Clock::now();
  size_t answered = 0;
  for (size_t first = 0; first < m; first += kBatch) {
    const size_t k = std::min(kBatch, m - first);
    answered += c.drive(first, k, k).answered;
  }
  (*rec)["open_ms"] = millis(Clock::now() - t0);
  (*rec)["answered"] = answered;
  (*rec)["opened"] = c.open();
  std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));
  (*rec)["server_held"] = serverMemory(o.pid);
  (*rec)["still_open"] = c.stillOpen();
  c.closeAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*rec)["server_after"] = serverMemory(o.pid);
}

// The value at `path` in r, null when absent.
json at(const json& r, std::initializer_list<const char*> path) {
  const json* j = &r;
  for (const char* key : path) {
    if (!j->is_object() || !j->contains(key)) return nullptr;
    j = &(*j)[key];
  }
  return *j;
}

std::string mib(const json& kb) {
  if (!kb.is_number()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", kb.get<double>() / 1024);
  return text;
}

void printRun(const json& r) {
  auto num = [&](std::initializer_list<const char*> path, double scale,
                 const char* fmt) {
    const json v = at(r, path);
    if (!v.is_number()) return std::string("-");
    char text[64];
    std::snprintf(text, sizeof text, fmt, v.get<double>() * scale);
    return std::string(text);
  };
  auto mem = [&](const char* when, const char* key) {
    return mib(at(r, {when, key}));
  };
  std::printf("%s over %s, %s, %s\n", r.value("label", "").c_str(),
              r.value("transport", "").c_str(), r.value("mode", "").c_str(),
              r.value("call_tool", "").c_str());
  if (r.value("mode", "") == "idle") {
    std::printf(
        "  %s connections, %s still open after %s ms; RSS fresh %s, warm %s, "
        "holding %s (peak %s), after %s; fds %s -> %s\n",
        num({"connections"}, 1, "%.0f").c_str(),
        num({"still_open"}, 1, "%.0f").c_str(),
        num({"hold_ms"}, 1, "%.0f").c_str(),
        mem("server_fresh", "rss_kb").c_str(),
        mem("server_warm", "rss_kb").c_str(),
        mem("server_held", "rss_kb").c_str(),
        mem("server_held", "hwm_kb").c_str(),
        mem("server_after", "rss_kb").c_str(),
        num({"server_warm", "fds"}, 1, "%.0f").c_str(),
        num({"server_held", "fds"}, 1, "%.0f").c_str());
  } else {
    std::printf(
        "  K=%s, %s calls: %s calls/s, p50 %s us, p90 %s us, p99 %s us; "
        "server CPU %s us/call, peak RSS %s; driver CPU %s us/call; "
        "new connections %s\n",
        num({"k"}, 1, "%.0f").c_str(), num({"answered"}, 1, "%.0f").c_str(),
        num({"calls_per_s"}, 1, "%.0f").c_str(),
        num({"p50_ms"}, 1000, "%.1f").c_str(),
        num({"p90_ms"}, 1000, "%.1f").c_str(),
        num({"p99_ms"}, 1000, "%.1f").c_str(),
        num({"server_cpu_us_per_call"}, 1, "%.1f").c_str(),
        mem("server", "hwm_kb").c_str(),
        num({"client_cpu_us_per_call"}, 1, "%.1f").c_str(),
        num({"new_connections"}, 1, "%.0f").c_str());
  }
  std::printf("  errors: %s%s%s\n", num({"errors", "total"}, 1, "%.0f").c_str(),
              r.contains("first_error") ? ", first: " : "",
              r.value("first_error", "").c_str());
}

int runOnce(const Options& o) {
  json rec = {{"tool", "http_load"},
              {"driver", "c++"},
              {"transport", o.stdio ? "stdio" : "http"},
              {"mode", o.idle > 0 ? "idle" : "calls"},
              {"date", isoNow()},
              {"label", o.label},
              {"url", o.stdio ? json(nullptr) : json(o.url)},
              {"host", hostInfo()},
              {"call_tool", o.tool},
              {"call_args", json::parse(o.args, nullptr, false)},
              {"protocol", "2025-11-25"}};
  if (rec["call_args"].is_discarded()) die("--args is not JSON");
  Errors errors;
  if (o.stdio) {
    StdioClient c(o);
    const pid_t pid = o.pid > 0 ? o.pid : c.pid();
    rec["pid"] = pid;
    rec.update(c.handshake());
    rec.update({{"k", o.k}, {"n", o.calls}, {"warmup", o.warmup}});
    measure(
        o, {pid}, [&](size_t n, Clock::time_point) { return c.drive(o.k, n); },
        &rec);
    errors = c.errors();
  } else {
    rec["pid"] = o.pid > 0 ? json(o.pid) : json(nullptr);
    rec["drivers"] = std::min(o.drivers, o.k);
    if (o.duration_ms > 0) rec["duration_ms"] = o.duration_ms;
    if (o.fixed_body) rec["fixed_body"] = true;
    if (!o.server_threads.empty()) rec["server_threads"] = o.server_threads;
    // A timed run makes as many calls as fit.
    const json calls = o.duration_ms > 0 ? json(nullptr) : json(o.calls);
    const json fresh = serverMemory(o.pid);
    if (o.drivers > 1 && o.idle == 0) {
      rec.update({{"k", o.k}, {"n", calls}, {"warmup", o.warmup}});
      measureDrivers(o, &rec, &errors);
    } else {
      HttpClient c(o);
      rec.update(c.handshake());
      if (o.idle > 0) {
        rec["server_fresh"] = fresh;
        idleMode(o, c, &rec);
      } else {
        rec.update({{"k", o.k}, {"n", calls}, {"warmup", o.warmup}});
        measure(
            o, o.pids,
            [&](size_t n, Clock::time_point deadline) {
              return c.drive(0, o.k, n, deadline);
            },
            &rec);
      }
      errors = c.errors();
    }
  }
  if (rec["label"] == "") {
    rec["label"] = rec["server_info"].value("name", "server");
  }
  rec["errors"] = errors.toJson();
  if (!errors.first.empty()) rec["first_error"] = errors.first;
  rec["ok"] = errors.total == 0;
  printRun(rec);
  if (!o.out.empty()) {
    std::ofstream out(o.out, std::ios::app);
    out << rec.dump() << "\n";
    if (!out) die("cannot write " + o.out);
  }
  return errors.total == 0 ? 0 : 1;
}

// ---------- summary of JSON-line files ----------

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of `get` over the records; records where it is not a number
// are left out.
template <typename Get>
double medianOf(const std::vector<json>& rs, Get get) {
  std::vector<double> v;
  for (const json& r : rs) {
    const json x = get(r);
    if (x.is_number()) v.push_back(x.get<double>());
  }
  return median(v);
}

std::string fmt(double v, const char* f) {
  if (std::isnan(v)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, f, v);
  return text;
}

// Every JSON object line of the files.
std::vector<json> readRecords(const std::vector<std::string>& files) {
  std::vector<json> records;
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) die("cannot read " + file);
    std::string line;
    while (std::getline(in, line)) {
      json r = json::parse(line, nullptr, false);
      if (!r.is_discarded() && r.is_object()) records.push_back(std::move(r));
    }
  }
  return records;
}

struct Summary {
  std::string driver, label, transport, tool;
  long k = 0;
  std::vector<json> runs;
};

int summarize(const std::vector<std::string>& files, const std::string& ours,
              const std::string& peer) {
  std::map<std::tuple<std::string, std::string, std::string, std::string, long>,
           Summary>
      calls, idle;
  size_t failed = 0, total = 0;
  for (const json& r : readRecords(files)) {
    const std::string tool = r.value("tool", "");
    if (tool != "httpbench" && tool != "http_load") continue;
    if (r.contains("server_threads")) continue;  // --scaling reads those
    ++total;
    if (!r.value("ok", false)) {
      ++failed;
      continue;
    }
    const std::string driver =
        r.value("driver", tool == "httpbench" ? "node" : "c++");
    const bool is_idle = r.value("mode", "") == "idle";
    const long k = is_idle ? r.value("connections", 0L) : r.value("k", 0L);
    Summary& s = (is_idle ? idle : calls)[{driver, r.value("label", ""),
                                           r.value("transport", "http"),
                                           r.value("call_tool", ""), k}];
    if (s.runs.empty()) {
      s.driver = driver;
      s.label = r.value("label", "");
      s.transport = r.value("transport", "http");
      s.tool = r.value("call_tool", "");
      s.k = k;
    }
    s.runs.push_back(r);
  }
  std::printf("%zu runs (%zu failed, left out)\n\n", total, failed);
  std::printf(
      "| driver | server | transport | tool | K | runs | calls/s | p50 us | "
      "p90 us | p99 us | server CPU us/call | server peak RSS MiB | driver CPU "
      "us/call |\n| --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: "
      "| ---: | ---: | ---: | ---: |\n");
  auto med = [](const Summary& s, std::initializer_list<const char*> path) {
    return medianOf(s.runs, [&](const json& r) { return at(r, path); });
  };
  for (const auto& [key, s] : calls) {
    std::printf(
        "| %s | %s | %s | %s | %ld | %zu | %s | %s | %s | %s | %s | %s | %s "
        "|\n",
        s.driver.c_str(), s.label.c_str(), s.transport.c_str(), s.tool.c_str(),
        s.k, s.runs.size(), fmt(med(s, {"calls_per_s"}), "%.0f").c_str(),
        fmt(med(s, {"p50_ms"}) * 1000, "%.0f").c_str(),
        fmt(med(s, {"p90_ms"}) * 1000, "%.0f").c_str(),
        fmt(med(s, {"p99_ms"}) * 1000, "%.0f").c_str(),
        fmt(med(s, {"server_cpu_us_per_call"}), "%.1f").c_str(),
        fmt(med(s, {"server", "hwm_kb"}) / 1024, "%.1f").c_str(),
        fmt(med(s, {"client_cpu_us_per_call"}), "%.1f").c_str());
  }
  if (!idle.empty()) {
    std::printf(
        "\n| driver | server | idle connections | runs | RSS fresh MiB | RSS "
        "after warm-up MiB | RSS holding MiB | still open | peak RSS MiB |\n"
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    for (const auto& [key, s] : idle) {
      std::printf(
          "| %s | %s | %ld | %zu | %s | %s | %s | %s | %s |\n",
          s.driver.c_str(), s.label.c_str(), s.k, s.runs.size(),
          fmt(med(s, {"server_fresh", "rss_kb"}) / 1024, "%.1f").c_str(),
          fmt(med(s, {"server_warm", "rss_kb"}) / 1024, "%.1f").c_str(),
          fmt(med(s, {"server_held", "rss_kb"}) / 1024, "%.1f").c_str(),
          fmt(med(s, {"still_open"}), "%.0f").c_str(),
          fmt(med(s, {"server_held", "hwm_kb"}) / 1024, "%.1f").c_str());
    }
  }

  // The targets, from the medians above.
  auto find = [&](const std::string& driver, const std::string& label,
                  const std::string& transport, const std::string& tool,
                  long k) -> const Summary* {
    const auto it = calls.find({driver, label, transport, tool, k});
    return it == calls.end() ? nullptr : &it->second;
  };
  std::printf(
      "\n| target | driver | figure | limit | met |\n"
      "| --- | --- | ---: | ---: | --- |\n");
  auto row = [](const std::string& what, const std::string& driver, double v,
                const char* f, const std::string& limit, bool met) {
    std::printf("| %s | %s | %s | %s | %s |\n", what.c_str(), driver.c_str(),
                fmt(v, f).c_str(), limit.c_str(),
                std::isnan(v) ? "-"
                : met         ? "yes"
                              : "no");
  };
  for (const char* driver : {"c++", "node"}) {
    const Summary* a = find(driver, ours, "http", "workflow_start", 64);
    const Summary* b = find(driver, peer, "http", "workflow_start", 64);
    if (a == nullptr || b == nullptr) continue;
    const double thr = med(*a, {"calls_per_s"}) / med(*b, {"calls_per_s"});
    const double cpu = med(*a, {"server_cpu_us_per_call"}) /
                       med(*b, {"server_cpu_us_per_call"});
    row("calls/s at K=64, " + ours + " / " + peer, driver, thr, "%.1fx",
        ">= 20x", thr >= 20);
    row("server CPU per call at K=64, " + ours + " / " + peer, driver, cpu,
        "%.3fx", "<= 0.05x", cpu <= 0.05);
  }
  for (const auto& [key, s] : calls) {
    if (s.label != ours || s.transport != "http" || s.k != 1) continue;
    const Summary* stdio = find(s.driver, ours, "stdio", s.tool, 1);
    if (stdio == nullptr) continue;
    const double added = (med(s, {"p50_ms"}) - med(*stdio, {"p50_ms"})) * 1000;
    row("p50 HTTP minus stdio at K=1, " + s.tool, s.driver, added, "%.0f us",
        "<= 100 us", added <= 100);
  }
  for (const auto& [key, s] : idle) {
    if (s.label != ours || s.k != 1000) continue;
    const double rss = med(s, {"server_held", "rss_kb"}) / 1024;
    row("RSS holding 1,000 idle connections", s.driver, rss, "%.1f MiB",
        "<= 32 MiB", rss <= 32);
  }
  return failed == 0 ? 0 : 1;
}

// The runs of --scaling: one server, tool, K, thread (or worker) count and
// number of driver processes.
struct ScalingKey {
  std::string label, tool;
  long k = 0;
  long threads = 0;
  long drivers = 0;
  auto operator<=>(const ScalingKey&) const = default;
};

int scaling(const std::vector<std::string>& files, const std::string& ours) {
  std::map<ScalingKey, std::vector<json>> runs;
  // The backends' own ceiling for status (grpc_load --ceiling-of LABEL): by
  // the server label it stands beside and the connections it used.
  std::map<std::pair<std::string, long>, std::vector<json>> ceilings;
  size_t failed = 0, total = 0;
  for (const json& r : readRecords(files)) {
    if (r.value("tool", "") == "grpc_load" && r.contains("ceiling_of")) {
      ceilings[{r.value("ceiling_of", ""), r.value("channels", 0L)}].push_back(
          r);
      continue;
    }
    if (r.value("tool", "") != "http_load" || r.value("mode", "") != "calls" ||
        !r.contains("server_threads"))
      continue;
    ++total;
    if (!r.value("ok", false)) {
      ++failed;
      continue;
    }
    runs[{r.value("label", ""), r.value("call_tool", ""), r.value("k", 0L),
          std::stol(r.value("server_threads", "0")), r.value("drivers", 1L)}]
        .push_back(r);
  }
  if (total == 0) {
    std::printf("no thread-scaling runs\n");
    return 0;
  }
  std::printf("%zu runs (%zu failed, left out)\n\n", total, failed);
  auto med = [&](const ScalingKey& key, const char* field) -> double {
    const auto it = runs.find(key);
    if (it == runs.end()) return NAN;
    return medianOf(it->second, [&](const json& r) { return at(r, {field}); });
  };
  std::printf(
      "| server | threads | tool | K | drivers | runs | calls/s | server CPU "
      "us/call | p50 us | p99 us | driver busy cores | host stolen %% |\n"
      "| --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
      "---: | ---: |\n");
  for (const auto& [key, rs] : runs) {
    std::printf(
        "| %s | %s | %s | %ld | %ld | %zu | %s | %s | %s | %s | %s | %s |\n",
        key.label.c_str(),
        key.threads == 0 ? "0 (auto)" : std::to_string(key.threads).c_str(),
        key.tool.c_str(), key.k, key.drivers, rs.size(),
        fmt(med(key, "calls_per_s"), "%.0f").c_str(),
        fmt(med(key, "server_cpu_us_per_call"), "%.1f").c_str(),
        fmt(med(key, "p50_ms") * 1000, "%.0f").c_str(),
        fmt(med(key, "p99_ms") * 1000, "%.0f").c_str(),
        fmt(med(key, "driver_busy_cores"), "%.2f").c_str(),
        fmt(med(key, "host_stolen_pct"), "%.0f").c_str());
  }

  // status beside the backend's ceiling: as many connections as threads
  // (auto: the most measured), in the same run and on the same cores. At
  // 0.85 of the ceiling or more the backend is the limit.
  auto ceilingOf = [&](const std::string& label, long threads,
                       const char* field) -> double {
    long connections = threads;
    if (threads == 0) {
      for (const auto& [key, rs] : ceilings)
        if (key.first == label) connections = std::max(connections, key.second);
    }
    const auto it = ceilings.find({label, connections});
    if (it == ceilings.end()) return NAN;
    return medianOf(it->second, [&](const json& r) { return at(r, {field}); });
  };
  if (!ceilings.empty()) {
    std::printf(
        "\nstatus beside the backend's own ceiling (grpc_load: "
        "GetSystemStatus directly from the drivers' CPUs, as many connections "
        "as threads, same run)\n\n"
        "| server | threads | K | calls/s | backend ceiling calls/s | of the "
        "ceiling | server CPU us/call | grpc_load CPU us/call | server / "
        "grpc_load CPU | limited by |\n"
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- "
        "|\n");
    for (const auto& [key, rs] : runs) {
      if (key.tool != "status") continue;
      const double cps = med(key, "calls_per_s"),
                   top = ceilingOf(key.label, key.threads, "calls_per_s");
      const double cpu = med(key, "server_cpu_us_per_call"),
                   direct = ceilingOf(key.label, key.threads,
                                      "driver_cpu_us_per_call");
      const double of = cps / top;
      std::printf(
          "| %s | %s | %ld | %s | %s | %s | %s | %s | %s | %s |\n",
          key.label.c_str(),
          key.threads == 0 ? "0 (auto)" : std::to_string(key.threads).c_str(),
          key.k, fmt(cps, "%.0f").c_str(), fmt(top, "%.0f").c_str(),
          fmt(of, "%.2fx").c_str(), fmt(cpu, "%.1f").c_str(),
          fmt(direct, "%.1f").c_str(), fmt(cpu / direct, "%.2fx").c_str(),
          std::isnan(of) ? "-"
          : of >= 0.85   ? "the backend"
                         : "us");
    }
  }

  // The usual number of driver processes: the one most runs had.
  std::map<long, size_t> by_drivers;
  for (const auto& [key, rs] : runs) by_drivers[key.drivers] += rs.size();
  long drivers = 0;
  size_t most = 0;
  for (const auto& [d, n] : by_drivers)
    if (n > most) most = n, drivers = d;
  // The most threads measured for a label, and 4 when it was.
  auto many = [&](const std::string& label) {
    long top = 0;
    for (const auto& [key, rs] : runs)
      if (key.label == label && key.drivers == drivers)
        top = std::max(top, key.threads);
    return top >= 4 ? 4L : top;
  };
  const std::string floor = "nginx";
  const long n_ours = many(ours), n_floor = many(floor);
  std::printf(
      "\n| ratio | K | figure | target | met |\n"
      "| --- | ---: | ---: | ---: | --- |\n");
  auto row = [](const std::string& what, long k, double v,
                const std::string& target, int met) {
    std::printf("| %s | %ld | %s | %s | %s |\n", what.c_str(), k,
                fmt(v, "%.2fx").c_str(), target.c_str(),
                std::isnan(v) || met < 0 ? "-"
                : met                    ? "yes"
                                         : "no");
  };
  const std::string wf = "workflow_start";
  for (long k : {64L, 256L}) {
    auto key = [&](const std::string& label, const std::string& tool,
                   long threads) {
      return ScalingKey{label, tool, k, threads, drivers};
    };
    const std::string nt = std::to_string(n_ours), nf = std::to_string(n_floor);
    const double up = med(key(ours, wf, n_ours), "calls_per_s") /
                      med(key(ours, wf, 1), "calls_per_s");
    row("calls/s, " + ours + " " + nt + " threads / 1", k, up, ">= 3.2x",
        n_ours == 4 ? up >= 3.2 : -1);
    row("calls/s, " + floor + " " + nf + " workers / 1", k,
        med(key(floor, wf, n_floor), "calls_per_s") /
            med(key(floor, wf, 1), "calls_per_s"),
        "(3.2-3.7x)", -1);
    const double cpu = med(key(ours, wf, n_ours), "server_cpu_us_per_call") /
                       med(key(ours, wf, 1), "server_cpu_us_per_call");
    row("server CPU/call, " + ours + " " + nt + " threads / 1", k, cpu,
        "<= 1.2x", n_ours == 4 ? cpu <= 1.2 : -1);
    const double vs = med(key(ours, wf, 1), "server_cpu_us_per_call") /
                      med(key(floor, wf, 1), "server_cpu_us_per_call");
    row("server CPU/call at 1 thread, " + ours + " / " + floor, k, vs,
        "<= 1.5x", vs <= 1.5);
    for (long n : {1L, 4L}) {
      const double r = med(key(ours, wf, n), "calls_per_s") /
                       med(key(floor, wf, n), "calls_per_s");
      row("calls/s at " + std::to_string(n) + ", " + ours + " / " + floor, k, r,
          ">= 0.6x", r >= 0.6);
    }
  }
  const double st = med({ours, "status", 64, n_ours, drivers}, "calls_per_s") /
                    med({ours, "status", 64, 1, drivers}, "calls_per_s");
  row("status calls/s, " + ours + " " + std::to_string(n_ours) + " threads / 1",
      64, st, ">= 2.5x", n_ours == 4 ? st >= 2.5 : -1);
  // The same beside the backend's own ceiling on as many connections, and
  // the server's CPU for a call beside a bare gRPC client's.
  const ScalingKey status_key{ours, "status", 64, n_ours, drivers};
  const double of_ceiling =
      med(status_key, "calls_per_s") / ceilingOf(ours, n_ours, "calls_per_s");
  row("status calls/s, " + ours + " " + std::to_string(n_ours) +
          " threads / the backend's ceiling",
      64, of_ceiling, ">= 0.85x", n_ours == 4 ? of_ceiling >= 0.85 : -1);
  const double vs_direct = med(status_key, "server_cpu_us_per_call") /
                           ceilingOf(ours, n_ours, "driver_cpu_us_per_call");
  row("status server CPU/call, " + ours + " " + std::to_string(n_ours) +
          " threads / grpc_load's",
      64, vs_direct, "<= 1.3x", n_ours == 4 ? vs_direct <= 1.3 : -1);
  // The same against a backend that answers status alone, cheaply.
  const std::string light = ours + "-light";
  const long n_light = many(light);
  const double sl =
      med({light, "status", 64, n_light, drivers}, "calls_per_s") /
      med({light, "status", 64, 1, drivers}, "calls_per_s");
  row("status calls/s, " + light + " " + std::to_string(n_light) +
          " threads / 1",
      64, sl, ">= 2.5x", n_light == 4 ? sl >= 2.5 : -1);

  // Whether the driver was the limit: the floor's most workers at its
  // largest K, with one more driver process.
  long k_top = 0;
  for (const auto& [key, rs] : runs)
    if (key.label == floor) k_top = std::max(k_top, key.k);
  long top = 0;
  for (const auto& [key, rs] : runs)
    if (key.label == floor && key.drivers == drivers)
      top = std::max(top, key.threads);
  const double base = med({floor, wf, k_top, top, drivers}, "calls_per_s");
  const double more = med({floor, wf, k_top, top, drivers + 1}, "calls_per_s");
  if (!std::isnan(base) && !std::isnan(more)) {
    const double rise = (more / base - 1) * 100;
    std::printf(
        "\ndriver check: %s with %ld workers at K=%ld: %s calls/s with %ld "
        "driver processes, %s with %ld (%+.1f %%): %s\n",
        floor.c_str(), top, k_top, fmt(base, "%.0f").c_str(), drivers,
        fmt(more, "%.0f").c_str(), drivers + 1, rise,
        rise > 10 ? "the driver was the limit; give it more cores (-C) or "
                    "processes (-D)"
        : rise < -10
            ? "fewer calls with more drivers: the machine was busy, the "
              "check tells nothing"
            : "the driver was not the limit");
  }
  return failed == 0 ? 0 : 1;
}

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: http_load --url http://127.0.0.1:N/mcp [options]\n"
      "       http_load --url URL --idle-connections M [--hold-ms MS] "
      "[options]\n"
      "       http_load --stdio [options] -- PROGRAM [ARGS...]\n"
      "       http_load --summarize [--ours LABEL] [--peer LABEL] FILE...\n"
      "       http_load --scaling [--ours LABEL] FILE...\n"
      "options: -k K (1), -n CALLS (2000), -w WARMUP (500), --tool NAME,\n"
      "  --args JSON ({}), --expect TEXT, --token T, --pid PID[,PID...],\n"
      "  --label NAME, --out FILE, --timeout-ms MS (10000), --duration-ms MS,\n"
      "  --drivers D (1), --fixed-body, --server-threads N\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Room for many connections: the hard limit is usually far above the soft.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Options o;
  std::vector<std::string> summarize_files;
  bool summarize_mode = false, scaling_mode = false;
  std::string ours = "halvoro", peer = "ts-sdk";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--url")
      o.url = value();
    else if (arg == "-k")
      o.k = std::stoul(value());
    else if (arg == "-n")
      o.calls = std::stoul(value());
    else if (arg == "-w")
      o.warmup = std::stoul(value());
    else if (arg == "--tool")
      o.tool = value();
    else if (arg == "--args")
      o.args = value();
    else if (arg == "--expect")
      o.expect = value();
    else if (arg == "--token")
      o.token = value();
    else if (arg == "--pid")
      for (const std::string& p : split(value(), ','))
        o.pids.push_back(std::stoi(p));
    else if (arg == "--duration-ms")
      o.duration_ms = std::stoi(value());
    else if (arg == "--drivers")
      o.drivers = std::stoul(value());
    else if (arg == "--fixed-body")
      o.fixed_body = true;
    else if (arg == "--server-threads")
      o.server_threads = value();
    else if (arg == "--label")
      o.label = value();
    else if (arg == "--out")
      o.out = value();
    else if (arg == "--timeout-ms")
      o.timeout_ms = std::stoi(value());
    else if (arg == "--idle-connections")
      o.idle = std::stoul(value());
    else if (arg == "--hold-ms")
      o.hold_ms = std::stoi(value());
    else if (arg == "--ours")
      ours = value();
    else if (arg == "--peer")
      peer = value();
    else if (arg == "--summarize")
      summarize_mode = true;
    else if (arg == "--scaling")
      scaling_mode = true;
    else if (arg == "--stdio")
      o.stdio = true;
    else if (arg == "--" && o.stdio) {
      o.stdio_argv.assign(argv + i + 1, argv + argc);
      break;
    } else if ((summarize_mode || scaling_mode) && arg[0] != '-') {
      summarize_files.push_back(arg);
    } else {
      usage();
    }
  }
  if (summarize_mode || scaling_mode) {
    if (summarize_files.empty()) usage();
    return scaling_mode ? scaling(summarize_files, ours)
                        : summarize(summarize_files, ours, peer);
  }
  if (!o.pids.empty()) o.pid = o.pids[0];
  if (o.tool.empty() || o.k == 0 || o.drivers == 0) usage();
  if (o.stdio ? o.stdio_argv.empty() || o.idle > 0 : o.url.empty()) usage();
  return runOnce(o);
}
