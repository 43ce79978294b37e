#ifndef HALVORO_CMD_MCP_HTTP_HTTP_SETTINGS_H_
#define HALVORO_CMD_MCP_HTTP_HTTP_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace halvoro::mcp {

// The defaults of the HTTP settings.
inline constexpr size_t kDefaultMaxBody = 5 << 20;
inline constexpr size_t kMaxHeader = 8 << 10;
inline constexpr size_t kDefaultMaxBodyMemory = 64 << 20;
inline constexpr size_t kDefaultMaxConnections = 4096;
inline constexpr size_t kDefaultMaxCalls = 64;
inline constexpr size_t kDefaultMaxWaiting = 1024;
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{10};
inline constexpr std::chrono::seconds kDefaultBodyTimeout{30};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};
inline constexpr std::chrono::seconds kDefaultDrain{10};
// 0: a thread for each processor the process may use (usableProcessors()).
inline constexpr size_t kDefaultThreads = 0;

// What the endpoint checks of a caller's bearer token before anything is
// forwarded: its form only (the backend judges it), or all that an OAuth
// resource server must (issuer, audience, expiry, scopes), from a JWT's
// signature or by asking the authorization server (introspection).
enum class HttpAuth { kForward, kJwt, kIntrospect };

// With kJwt or kIntrospect, what the backend calls carry: a token issued
// for the backend in exchange for the caller's, or the caller's own when it
// names the backend too.
enum class HttpBackendToken { kExchange, kForward };

// How the program serves MCP over HTTP. Fixed at start-up.
struct HttpSettings {
  // host:port to listen on; port 0 picks a free one.
  std::string addr = {};
  // The URL clients use for the endpoint (https://mcp.example/mcp), and the
  // authorization servers that issue its tokens. With both, a request
  // without a token is pointed at the protected resource metadata, which
  // is then served.
  std::string public_url = {};
  std::vector<std::string> auth_servers = {};
  // Origins (scheme://host[:port]) and hosts (host or host:port) accepted
  // besides loopback ones.
  std::vector<std::string> allowed_origins = {};
  std::vector<std::string> allowed_hosts = {};
  size_t max_body = kDefaultMaxBody;
  // Request bodies held at once across all connections, from the header
  // that declares one until its answer is written; a request whose body
  // would pass it is refused with 503 before its body is read. At least
  // max_body.
  size_t max_body_memory = kDefaultMaxBodyMemory;
  size_t max_connections = kDefaultMaxConnections;
  // Backend calls in progress across all callers, and those that may wait
  // for a place; beyond that a call is refused with 503.
  size_t max_calls = kDefaultMaxCalls;
  size_t max_waiting = kDefaultMaxWaiting;
  // How long a request's header may take from its first byte, its body
  // (and the answer's writing) may take, and a kept-alive connection may
  // sit idle before its next request.
  std::chrono::nanoseconds header_timeout = kDefaultHeaderTimeout;
  std::chrono::nanoseconds body_timeout = kDefaultBodyTimeout;
  std::chrono::nanoseconds idle_timeout = kDefaultIdleTimeout;
  // How long requests in flight may still finish after SIGTERM or SIGINT.
  std::chrono::nanoseconds drain = kDefaultDrain;
  // Threads that serve connections, each with an event loop of its own
  // that serves a connection start to end; 0: one for each processor the
  // process may use.
  size_t threads = kDefaultThreads;
  // One log line per request on standard error.
  bool log_requests = true;
  HttpAuth auth = HttpAuth::kForward;
  // What a token's scope names a tool scope with ("halvoro:" gives
  // "halvoro:tasks"); jwt and introspect only.
  std::string scope_prefix = {};
  // The tool scopes (words of the scopes setting) a request without a token
  // is told to ask for, each with scope_prefix; jwt and introspect only.
  std::vector<std::string> default_scopes = {"read"};
  HttpBackendToken backend_token = HttpBackendToken::kExchange;
  // The backend's resource identifier (jwt and introspect only).
  std::string backend_audience = {};
  // Each caller's share of tool calls: `caller_rate` a second, in bursts of
  // up to `caller_burst`; 0: no limit.
  size_t caller_rate = 0;
  size_t caller_burst = 0;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_HTTP_SETTINGS_H_
