#ifndef HALVORO_CMD_MCP_AUTH_FETCH_H_
#define HALVORO_CMD_MCP_AUTH_FETCH_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace halvoro::mcp {

// An absolute http or https URL taken apart.
struct Url {
  bool tls = false;
  std::string host{};    // lower case; an IPv6 literal without its brackets
  std::string port{};    // digits; 80 or 443 when the URL names none
  std::string target{};  // path and query, at least "/"
};

// Accepts "http://" and "https://" URLs with a host, an optional port, path
// and query. Refuses user information, fragments and every other scheme.
absl::StatusOr<Url> parseUrl(std::string_view url);

// True for "localhost" and for IP literals in 127.0.0.0/8 or ::1.
bool isLoopbackUrlHost(std::string_view host);

// application/x-www-form-urlencoded text of the pairs, in order.
std::string formEncode(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields);

struct FetchLimits {
  // For the whole exchange: name lookup, connecting, TLS, request, answer.
  std::chrono::milliseconds timeout{5000};
  size_t max_body = 1 << 20;  // a longer answer is an error
  // Kept-alive connections left idle, per scheme, host and port: at most
  // `max_idle` of them, each closed after `idle_timeout` unused.
  size_t max_idle = 16;
  std::chrono::milliseconds idle_timeout{30000};
};

// What an exchange gave: an answer (any status; redirects are not followed)
// or the reason there was none.
struct FetchResult {
  int status = 0;       // 0 when no answer came
  std::string body{};   // the answer's body
  std::string error{};  // why no answer came; empty when one did
  // The answer's Cache-Control fields, joined with ", "; empty without one.
  std::string cache_control{};
  bool answered() const { return error.empty(); }
};

// An HTTP/1.1 client for talking to authorization servers, with a thread
// and an io_context of its own. Connections are kept alive and reused (see
// FetchLimits); one closes on any error and when the server asks, and an
// exchange that finds a reused connection closed by the server is tried
// once more on a fresh one. HTTPS verifies the server's certificate
// against the system's roots, or only against the CA file when one is given,
// and checks that it names the URL's host. Plain http is allowed only to a
// loopback address (see isLoopbackUrlHost(); "localhost" must resolve to one).
//
// get() and postForm() may be called from any thread and never block; the
// `done` callback runs later on the client's thread, exactly once, unless the
// client is destroyed first. It must not block: every other exchange waits
// for it. An exception escaping a callback is logged and the thread goes on.
class Fetcher {
 public:
  using Done = std::function<void(FetchResult)>;

  // Fails when the CA file cannot be read.
  static absl::StatusOr<std::unique_ptr<Fetcher>> Create(
      const std::string& ca_file, FetchLimits limits = {});

  // Stops the thread. Exchanges under way end without calling back; the
  // callbacks are destroyed on the destroying thread.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  void get(std::string url, Done done);

  // POSTs `form` (see formEncode()) as application/x-www-form-urlencoded
  // with HTTP Basic credentials, each part form-encoded first as OAuth's
  // client authentication asks. The credentials appear in no error text.
  void postForm(std::string url, std::string form, std::string user,
                std::string password, Done done);

  // Runs `fn` on the client's thread, after what was posted before it.
  void post(std::function<void()> fn);

 private:
  struct State;
  explicit Fetcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_FETCH_H_
