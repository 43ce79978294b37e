/*
 * Checks URLs and runs HTTP and HTTPS requests on one background thread. Fetcher's calls go to
 * State::start(), which validates the URL, builds the request and posts an Exchange to that
 * thread. The Exchange takes an idle connection from the Pool or resolves, connects and does the
 * TLS handshake, then writes, reads and hands one result to the callback. Pool and Exchange have
 * no locks, as they are touched on that thread alone. The destructor stops the loop and joins the
 * thread before State's members go away.
 */
#include "cmd/mcp/auth/fetch.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "boost/asio.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "boost/beast/ssl.hpp"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 16 * 1024;

// The cast to unsigned char is needed because tolower() is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects an IPv6 address without brackets, as parseUrl() stores it. The answer decides how
// onConnected() names the TLS peer.
bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// Encodes for a form body, where a space is '+' and not "%20": "a b&c" becomes "a+b%26c". The loop
// variable is unsigned so that isalnum() and the shift get values from 0 to 255.
std::string percentEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A connection to one server (scheme, host and port: its pool key). The
// TLS stream wraps the TCP one; plain http uses only the TCP layer.
struct Connection {
  Connection(asio::io_context& ioc, ssl::context& tls, std::string key)
      : key(std::move(key)), stream(ioc, tls), idle_timer(ioc) {}

  // Closes the TCP socket directly, with no TLS close exchange. Operations still pending on it end
  // with an error, and an error of the close itself is dropped.
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  std::string key;
  beast::ssl_stream<beast::tcp_stream> stream;
  asio::steady_timer idle_timer;
};

std::string poolKey(const Url& url) {
  return absl::StrCat(url.tls ? "https://" : "http://", url.host, " ",
                      url.port);
}

// The idle kept-alive connections, by pool key. Used on the client's
// thread only.
class Pool {
 public:
  explicit Pool(const FetchLimits& limits) : limits_(limits) {}

  // An idle connection for `key`, the most recently used first; null when
  // there is none.
  std::shared_ptr<Connection> take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    std::shared_ptr<Connection> conn = std::move(it->second.back());
    it->second.pop_back();
    // Empty lists are removed, so the map holds only servers with an idle connection.
    if (it->second.empty()) idle_.erase(it);
    // A timer handler that was already queued still runs, but it no longer finds the connection in
    // the list and leaves it alone.
    conn->idle_timer.cancel();
    return conn;
  }

  // Keeps `conn` for a later exchange, or closes it when the pool for its
  // key is full.
  void give(std::shared_ptr<Connection> conn) {
    std::vector<std::shared_ptr<Connection>>& idle = idle_[conn->key];
    if (idle.size() >= limits_.max_idle) {
      conn->close();
      // The lookup above creates an entry for a new key. With max_idle 0 that entry would
      // otherwise stay behind, empty.
      if (idle.empty()) idle_.erase(conn->key);
      return;
    }
    conn->idle_timer.expires_after(limits_.idle_timeout);
    // The timer may have fired just before the connection was taken: only
    // a connection still idle is closed.
    conn->idle_timer.async_wait(
        [this, weak = std::weak_ptr<Connection>(conn)](beast::error_code ec) {
          // The handler holds only a weak pointer: the timer is part of the connection, and a
          // strong one would make the connection keep itself alive. `ec` is set when take()
          // cancelled the timer.
          std::shared_ptr<Connection> conn = weak.lock();
          if (ec || !conn) return;
          auto it = idle_.find(conn->key);
          if (it == idle_.end()) return;
          auto at = std::find(it->second.begin(), it->second.end(), conn);
          if (at == it->second.end()) return;
          it->second.erase(at);
          if (it->second.empty()) idle_.erase(it);
          conn->close();
        });
    idle.push_back(std::move(conn));
  }

 private:
  // A reference to State::limits, which is declared before the pool and so outlives it.
  const FetchLimits& limits_;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
};

// One request and its answer. Lives while an operation of it is pending;
// every handler runs on the client's thread. A deadline covers the whole
// exchange: when it fires the callback gets the timeout and the socket
// closes, which ends whatever was pending.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& ioc, ssl::context& tls, Pool& pool,
           const FetchLimits& limits, Url url,
           http::request<http::string_body> request, Fetcher::Done done)
      : ioc_(ioc),
        tls_(tls),
        pool_(pool),
        url_(std::move(url)),
        key_(poolKey(url_)),
        request_(std::move(request)),
        done_(std::move(done)),
        resolver_(ioc),
        deadline_(ioc),
        limits_(limits) {}

  // The object must already be held by a shared_ptr, because each handler keeps it alive through
  // shared_from_this(). The deadline is set once here and not again in retry(), so both attempts
  // share the one timeout.
  void start() {
    deadline_.expires_after(limits_.timeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->fail("timed out");
    });
    conn_ = pool_.take(key_);
    if (conn_) {
      reused_ = true;
      return send();
    }
    connect();
  }

 private:
  void connect() {
    // Each attempt gets a new Connection, because a TLS stream that has been used cannot start a
    // second session.
    conn_ = std::make_shared<Connection>(ioc_, tls_, key_);
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = shared_from_this()](beast::error_code ec,
                                    tcp::resolver::results_type results) {
          self->onResolved(ec, std::move(results));
        });
  }

  void onResolved(beast::error_code ec, tcp::resolver::results_type results) {
    // The deadline may have ended the exchange while this handler was queued. done_ has been given
    // away by then, so the later steps check finished_ as well.
    if (finished_) return;
    if (ec)
      return fail(
          absl::StrCat("cannot resolve ", url_.host, ": ", ec.message()));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      // Plain http may only reach this machine, whatever a name resolves to.
      if (url_.tls || entry.endpoint().address().is_loopback()) {
        endpoints.push_back(entry.endpoint());
      }
    }
    if (endpoints.empty()) {
      return fail(absl::StrCat(url_.host, " has no loopback address"));
    }
    // Connects to the addresses filtered above and not to the name, so no second lookup can bring
    // in others.
    beast::get_lowest_layer(conn_->stream)
        .async_connect(endpoints,
                       [self = shared_from_this()](beast::error_code ec,
                                                   const tcp::endpoint&) {
                         self->onConnected(ec);
                       });
  }

  void onConnected(beast::error_code ec) {
    if (finished_) return;
    if (ec) return fail(absl::StrCat("cannot connect: ", ec.message()));
    if (!url_.tls) return send();
    SSL* ssl = conn_->stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A certificate name such as "www*.example.com" no longer matches, while "*.example.com" still
    // does.
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = !isIpLiteral(url_.host);
    // A host name is sent as SNI and must match the certificate's names. An IP address is checked
    // against the certificate's IP entries and sent without SNI, which carries only DNS names.
    const bool set =
        named
            ? SSL_set_tlsext_host_name(ssl, url_.host.c_str()) == 1 &&
                  X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0) == 1
            : X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) == 1;
    // Without the peer name, the handshake would check only that the chain leads to a trusted root
    // and not which host the certificate is for.
    if (!set) return fail("cannot set the TLS peer name");
    conn_->stream.async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this()](beast::error_code ec) {
          if (self->finished_) return;
          if (ec) {
            return self->fail(
                absl::StrCat("TLS handshake failed: ", ec.message()));
          }
          self->send();
        });
  }

  void send() {
    // The two stream types differ, so write() and read() are templates. A pooled connection comes
    // straight here, its handshake already done.
    if (url_.tls) return write(conn_->stream);
    write(beast::get_lowest_layer(conn_->stream));
  }

  template <typename Stream>
  void write(Stream& stream) {
    // request_ is a member because it must outlive the asynchronous write, and because retry()
    // sends it a second time.
    http::async_write(
        stream, request_,
        [self = shared_from_this(), &stream](beast::error_code ec, size_t) {
          if (self->finished_) return;
          if (ec) {
            if (self->retry()) return;
            return self->fail(absl::StrCat("cannot send: ", ec.message()));
          }
          self->read(stream);
        });
  }

  template <typename Stream>
  void read(Stream& stream) {
    // A parser handles one message, so each attempt gets a new one. The limits must be set before
    // the read starts.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(limits_.max_body);
    http::async_read(stream, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onRead(ec);
                     });
  }

  // A server may close a kept-alive connection at any time; when it did so
  // before this exchange's answer began, the exchange starts again once on
  // a fresh connection. True when it did.
  bool retry() {
    // An example: the server closed a pooled connection while it was idle. The write or the read
    // fails with no byte parsed, so the request goes out again on a new connection. Once part of
    // an answer has arrived, or on a fresh connection, the error is reported instead.
    if (!reused_ || (parser_ && parser_->got_some())) return false;
    // Clearing the flag is what limits this to one retry.
    reused_ = false;
    conn_->close();
    // Bytes left from the old connection would be read as the start of the new answer.
    buffer_.clear();
    parser_.reset();
    connect();
    return true;
  }

  void onRead(beast::error_code ec) {
    if (finished_) return;
    // Checked before the general error so that an oversized answer gets its own message.
    if (ec == http::error::body_limit) {
      return fail(
          absl::StrCat("answer longer than ", limits_.max_body, " bytes"));
    }
    if (ec) {
      if (retry()) return;
      return fail(absl::StrCat("cannot read the answer: ", ec.message()));
    }
    auto& response = parser_->get();
    FetchResult result{.status = static_cast<int>(response.result_int()),
                       .body = std::move(response.body())};
    for (const auto& field : response) {
      if (field.name() != http::field::cache_control) continue;
      // Repeated Cache-Control fields are joined as one list: "private" and "max-age=60" become
      // "private, max-age=60".
      if (!result.cache_control.empty()) result.cache_control += ", ";
      result.cache_control += std::string(field.value());
    }
    // Bytes beyond the answer would belong to no request of ours.
    keep_ = response.keep_alive() && buffer_.size() == 0;
    finish(std::move(result));
  }

  void fail(std::string error) {
    // A connection that failed may be in the middle of a message, so finish() must close it and
    // not pool it.
    keep_ = false;
    finish(FetchResult{.error = std::move(error)});
  }

  void finish(FetchResult result) {
    // Several paths can end here, such as a deadline that fires together with the last read. The
    // first one wins, so the callback runs once.
    if (finished_) return;
    finished_ = true;
    // Cancelling the timer and the resolver makes their handlers run with an error, which releases
    // the references that keep this object alive.
    deadline_.cancel();
    resolver_.cancel();
    if (conn_) {
      if (keep_) {
        pool_.give(std::move(conn_));
      } else {
        conn_->close();
      }
    }
    Fetcher::Done done = std::move(done_);
    done(std::move(result));
  }

  asio::io_context& ioc_;
  ssl::context& tls_;
  Pool& pool_;
  // Must stay declared before key_, whose initializer reads url_ after the constructor has moved
  // the argument into it.
  Url url_;
  std::string key_;
  http::request<http::string_body> request_;
  Fetcher::Done done_;
  tcp::resolver resolver_;
  std::shared_ptr<Connection> conn_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  FetchLimits limits_;
  bool reused_ = false;  // conn_ came from the pool
  bool keep_ = false;    // conn_ may serve another exchange
  bool finished_ = false;
};

}  // namespace

absl::StatusOr<Url> parseUrl(std::string_view url) {
  Url out;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    return absl::InvalidArgumentError("not an absolute URL");
  }
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return absl::InvalidArgumentError(
        absl::StrCat("scheme ", scheme, " is not http or https"));
  }
  out.tls = scheme == "https";
  std::string_view rest = url.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) {
    return absl::InvalidArgumentError("URL has a fragment");
  }
  // npos is the largest size_t, so the minimum is the first of the two that is present, or npos
  // when neither is.
  const size_t end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, end);
  std::string_view target =
      end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return absl::InvalidArgumentError("URL has user information");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return absl::InvalidArgumentError("unclosed IPv6 literal");
    }
    // The brackets are dropped: "[::1]:8080" gives host "::1" and port "8080". State::start() puts
    // them back for the Host header.
    out.host = lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return absl::InvalidArgumentError("bad host");
      port = after.substr(1);
    }
  } else {
    const size_t c = authority.find(':');
    // The first colon ends the host, so an IPv6 address without brackets, such as "::1", leaves an
    // empty host and is refused below.
    out.host = lower(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (out.host.empty()) return absl::InvalidArgumentError("URL has no host");
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') {
      return absl::InvalidArgumentError("bad host");
    }
  }
  // "example.com:" with nothing after the colon also gets the scheme's default port.
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    int value = 0;
    for (char c : port) {
      // The range is tested before each multiplication, so a long run of digits stops the loop
      // before `value` can overflow an int.
      if (c < '0' || c > '9' || value > 65535)
        return absl::InvalidArgumentError("bad port");
      value = value * 10 + (c - '0');
    }
    if (value == 0 || value > 65535)
      return absl::InvalidArgumentError("bad port");
    out.port = std::string(port);
  }
  out.target = target.empty() ? "/" : std::string(target);
  // A query with no path needs a slash to be a valid request target: "?x=1" becomes "/?x=1".
  if (out.target.front() == '?') out.target.insert(0, "/");
  // Spaces and line breaks would end the target early in the request line, so they are refused
  // rather than encoded.
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
      return absl::InvalidArgumentError("bad character in the URL's path");
    }
  }
  return out;
}

bool isLoopbackUrlHost(std::string_view host) {
  const std::string name = lower(host);
  if (name == "localhost") return true;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(name, ec);
  return !ec && address.is_loopback();
}

std::string formEncode(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  // Fields keep their order, and repeated names are all written: a = "1 2" and b = "&" give
  // "a=1+2&b=%26".
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percentEncode(name);
    out += '=';
    out += percentEncode(value);
  }
  return out;
}

struct Fetcher::State {
  explicit State(FetchLimits limits)
      : tls(ssl::context::tls_client),
        work(asio::make_work_guard(ioc)),
        limits(limits) {}

  // Runs on the caller's thread up to the post. It touches neither the pool nor a connection here,
  // so callers need no lock.
  void start(std::string url_text, http::verb method, std::string body,
             std::string authorization, Done done) {
    absl::StatusOr<Url> url = parseUrl(url_text);
    std::string refusal;
    if (!url.ok()) {
      refusal = absl::StrCat("bad URL: ", std::string(url.status().message()));
    } else if (!url->tls && !isLoopbackUrlHost(url->host)) {
      refusal = "plain http is allowed only to a loopback address";
    }
    if (!refusal.empty()) {
      // A refusal is posted as well, so `done` does not run inside the caller's own call, where
      // the caller may hold a lock that `done` takes.
      asio::post(ioc, [done = std::move(done), refusal = std::move(refusal)] {
        done(FetchResult{.error = refusal});
      });
      return;
    }
    // Beast writes the HTTP version as a number, and 11 is HTTP/1.1, whose connections stay open
    // by default. The pool depends on that.
    http::request<http::string_body> request(method, url->target, 11);
    const bool default_port = url->port == (url->tls ? "443" : "80");
    const bool v6 = url->host.find(':') != std::string::npos;
    std::string host = v6 ? absl::StrCat("[", url->host, "]") : url->host;
    // The port appears only when it is not the scheme's default: host "::1" with port 8443 gives
    // "[::1]:8443".
    if (!default_port) absl::StrAppend(&host, ":", url->port);
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "halvoro-mcp");
    request.set(http::field::accept, "application/json");
    if (!authorization.empty())
      request.set(http::field::authorization, authorization);
    if (method == http::verb::post) {
      request.set(http::field::content_type,
                  "application/x-www-form-urlencoded");
      request.body() = std::move(body);
      // Sets Content-Length from the body, so it has to follow the assignment of the body.
      request.prepare_payload();
    }
    // The Exchange is created on the client's thread because its timers and the pool may be used
    // only there.
    asio::post(ioc, [this, url = *std::move(url), request = std::move(request),
                     done = std::move(done)]() mutable {
      std::make_shared<Exchange>(ioc, tls, pool, limits, std::move(url),
                                 std::move(request), std::move(done))
          ->start();
    });
  }

  // The context outlives the io_context, whose end destroys the exchanges
  // still pending; the idle connections go before it.
  ssl::context tls;
  asio::io_context ioc;
  // Keeps run() from returning while no request is pending; without it the thread would end before
  // the first one.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  FetchLimits limits;
  Pool pool{limits};
  std::thread thread;
};

// The thread starts only after the TLS context is fully set up, so a failure returns with nothing
// to stop or join.
absl::StatusOr<std::unique_ptr<Fetcher>> Fetcher::Create(
    const std::string& ca_file, FetchLimits limits) {
  auto state = std::make_unique<State>(limits);
  boost::system::error_code ec;
  state->tls.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file.empty()) {
      // An empty path means the system's default CA locations; a given file is used in their
      // place.
      state->tls.set_default_verify_paths(ec);
    } else {
      state->tls.load_verify_file(ca_file, ec);
    }
  }
  if (ec) {
    return absl::InvalidArgumentError(absl::StrCat(
        "cannot load the CA roots", ca_file.empty() ? "" : " from " + ca_file,
        ": ", ec.message()));
  }
  SSL_CTX_set_min_proto_version(state->tls.native_handle(), TLS1_2_VERSION);
  // A throw from a callback would end the process; like the serving loops,
  // the thread says what it was and goes on.
  state->thread = std::thread([s = state.get()] {
    for (;;) {
      try {
        // After an exception run() may be called again without a restart. It returns normally once
        // the loop is stopped, and the thread then ends.
        s->ioc.run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("auth: unexpected error: ") + e.what());
      } catch (...) {
        logLine("auth: unexpected error");
      }
    }
  });
  return std::unique_ptr<Fetcher>(new Fetcher(std::move(state)));
}

Fetcher::Fetcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Callbacks of requests still pending are not called; they are destroyed with the io_context. The
// join waits for a handler that is already running, so the Fetcher must not be destroyed from one
// of its own callbacks.
Fetcher::~Fetcher() {
  state_->work.reset();
  state_->ioc.stop();
  state_->thread.join();
}

void Fetcher::get(std::string url, Done done) {
  state_->start(std::move(url), http::verb::get, "", "", std::move(done));
}

void Fetcher::postForm(std::string url, std::string form, std::string user,
                       std::string password, Done done) {
  // Both parts are encoded before they are joined, as OAuth asks for client credentials, so a
  // colon inside the user name cannot be taken for the separator: "a:b" and "c d" give
  // "a%3Ab:c+d".
  std::string credentials =
      absl::StrCat(percentEncode(user), ":", percentEncode(password));
  state_->start(std::move(url), http::verb::post, std::move(form),
                absl::StrCat("Basic ", base64(credentials)), std::move(done));
}

// The function is queued even when called on the client's own thread, so it does not run inside
// this call.
void Fetcher::post(std::function<void()> fn) {
  asio::post(state_->ioc, std::move(fn));
}

}  // namespace halvoro::mcp
