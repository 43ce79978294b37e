#include "cmd/mcp/auth/fetch.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mcp/auth/auth_testing.h"
#include "devbackend/testcerts.h"
#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using testing::Reply;
using testing::ServedRequest;
using testing::TestServer;

FetchResult fetch(Fetcher& fetcher, const std::string& url) {
  std::promise<FetchResult> promise;
  fetcher.get(url, [&](FetchResult r) { promise.set_value(std::move(r)); });
  return promise.get_future().get();
}

std::unique_ptr<Fetcher> makeFetcher(FetchLimits limits = {},
                                     std::string ca_file = "") {
  absl::StatusOr<std::unique_ptr<Fetcher>> fetcher =
      Fetcher::Create(ca_file, limits);
  EXPECT_TRUE(fetcher.ok()) << fetcher.status();
  return *std::move(fetcher);
}

TEST(FetchTest, ParsesUrls) {
  const struct {
    const char* url;
    const char* want;  // "tls host port target", or the error
  } kCases[] = {
      {"https://AS.example/a/b?c=d", "1 as.example 443 /a/b?c=d"},
      {"http://127.0.0.1:8080", "0 127.0.0.1 8080 /"},
      {"https://[::1]:9/x", "1 ::1 9 /x"},
      {"https://h.example?q", "1 h.example 443 /?q"},
      {"ftp://h.example/", "scheme ftp is not http or https"},
      {"h.example/x", "not an absolute URL"},
      {"https://user:pw@h.example/", "URL has user information"},
      {"https://h.example/#frag", "URL has a fragment"},
      {"https://h.example:0/", "bad port"},
      {"https://h.example:65536/", "bad port"},
      {"https://h.example:8x/", "bad port"},
      {"https:///path", "URL has no host"},
      {"https://h.example/a b", "bad character in the URL's path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    absl::StatusOr<Url> url = parseUrl(c.url);
    const std::string got = url.ok()
                                ? std::to_string(url->tls) + " " + url->host +
                                      " " + url->port + " " + url->target
                                : std::string(url.status().message());
    EXPECT_EQ(got, c.want);
  }
}

TEST(FetchTest, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(isLoopbackUrlHost(host)) << host;
  }
  for (const char* host :
       {"128.0.0.1", "10.0.0.1", "::2", "localhost.example", "0.0.0.0"}) {
    EXPECT_FALSE(isLoopbackUrlHost(host)) << host;
  }
}

TEST(FetchTest, FormEncoding) {
  EXPECT_EQ(formEncode({{"token", "a+b/c=d e"}, {"x", "é&"}}),
            "token=a%2Bb%2Fc%3Dd+e&x=%C3%A9%26");
}

TEST(FetchTest, PlainHttpOnlyToLoopback) {
  TestServer server(
      [](const ServedRequest&) { return Reply{.body = "hello"}; });
  auto fetcher = makeFetcher();
  FetchResult ok = fetch(*fetcher, server.base() + "/x");
  EXPECT_TRUE(ok.answered()) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  FetchResult by_name = fetch(
      *fetcher, "http://localhost:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(by_name.status, 200) << by_name.error;

  for (const char* url :
       {"http://192.0.2.1/", "http://example.com/", "http://[::2]/"}) {
    SCOPED_TRACE(url);
    FetchResult refused = fetch(*fetcher, url);
    EXPECT_EQ(refused.error,
              "plain http is allowed only to a loopback address");
  }
  EXPECT_EQ(server.requests("/x"), 2);
}

TEST(FetchTest, FollowsNoRedirect) {
  TestServer server([](const ServedRequest&) {
    return Reply{.status = 302,
                 .headers = {{"Location", "http://127.0.0.1:1/"}}};
  });
  auto fetcher = makeFetcher();
  EXPECT_EQ(fetch(*fetcher, server.base() + "/").status, 302);
}

TEST(FetchTest, AnswerSizeIsLimited) {
  TestServer server([](const ServedRequest& r) {
    return Reply{.body = std::string(r.target == "/big" ? 1025 : 1024, 'x')};
  });
  auto fetcher = makeFetcher({.max_body = 1024});
  EXPECT_EQ(fetch(*fetcher, server.base() + "/fits").body.size(), 1024u);
  EXPECT_EQ(fetch(*fetcher, server.base() + "/big").error,
            "answer longer than 1024 bytes");
}

TEST(FetchTest, TheWholeExchangeHasATimeout) {
  TestServer server([](const ServedRequest&) { return Reply{.hang = true}; });
  auto fetcher = makeFetcher({.timeout = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(*fetcher, server.base() + "/").error, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Other exchanges go on meanwhile: the client never blocks on one.
  TestServer quick([](const ServedRequest&) { return Reply{.body = "ok"}; });
  std::promise<FetchResult> slow;
  fetcher->get(server.base() + "/", [&](FetchResult r) { slow.set_value(r); });
  EXPECT_EQ(fetch(*fetcher, quick.base() + "/").body, "ok");
  EXPECT_EQ(slow.get_future().get().error, "timed out");
  server.stop();
}

TEST(FetchTest, ServerDown) {
  int port = 0;
  {
    TestServer gone([](const ServedRequest&) { return Reply{}; });
    port = gone.port();
  }
  auto fetcher = makeFetcher();
  FetchResult result =
      fetch(*fetcher, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_FALSE(result.answered());
  EXPECT_NE(result.error.find("cannot connect"), std::string::npos)
      << result.error;
}

TEST(FetchTest, PostsAFormWithBasicCredentials) {
  std::promise<ServedRequest> seen;
  TestServer server([&](const ServedRequest& r) {
    seen.set_value(r);
    return Reply{.body = "{}"};
  });
  auto fetcher = makeFetcher();
  std::promise<FetchResult> done;
  fetcher->postForm(server.base() + "/introspect", formEncode({{"token", "t"}}),
                    "client:1", "p@ss word",
                    [&](FetchResult r) { done.set_value(std::move(r)); });
  EXPECT_EQ(done.get_future().get().status, 200);
  ServedRequest request = seen.get_future().get();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "token=t");
  // base64("client%3A1:p%40ss+word")
  EXPECT_EQ(request.authorization, "Basic Y2xpZW50JTNBMTpwJTQwc3Mrd29yZA==");
}

TEST(FetchTest, KeepsConnectionsAliveAndReusesThem) {
  TestServer server([](const ServedRequest& r) {
    Reply reply{.body = "ok"};
    if (r.target == "/close") reply.headers = {{"Connection", "close"}};
    if (r.target == "/drop") reply.drop_after = true;
    if (r.target == "/cached") {
      reply.headers = {{"Cache-Control", "public, max-age=300"}};
    }
    return reply;
  });
  auto fetcher = makeFetcher();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fetch(*fetcher, server.base() + "/a").body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  // The server's Connection: close ends that connection.
  EXPECT_EQ(fetch(*fetcher, server.base() + "/close").body, "ok");
  EXPECT_EQ(fetch(*fetcher, server.base() + "/a").body, "ok");
  EXPECT_EQ(server.connections(), 2);
  // A connection the server dropped silently: the next exchange finds it
  // closed and gets its answer on a fresh one.
  EXPECT_EQ(fetch(*fetcher, server.base() + "/drop").body, "ok");
  EXPECT_EQ(fetch(*fetcher, server.base() + "/a").body, "ok");
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests("/a"), 7);

  FetchResult cached = fetch(*fetcher, server.base() + "/cached");
  EXPECT_EQ(cached.cache_control, "public, max-age=300");
  EXPECT_EQ(fetch(*fetcher, server.base() + "/a").cache_control, "");
}

TEST(FetchTest, IdleConnectionsAreBoundedAndClosedWhenIdleTooLong) {
  TestServer server([](const ServedRequest&) {
    return Reply{.body = "ok", .delay = std::chrono::milliseconds(100)};
  });
  auto fetcher = makeFetcher(
      {.max_idle = 2, .idle_timeout = std::chrono::milliseconds(300)});
  // Four at once need four connections; two stay for later.
  std::vector<std::promise<FetchResult>> done(4);
  for (auto& d : done) {
    fetcher->get(server.base() + "/",
                 [&d](FetchResult r) { d.set_value(std::move(r)); });
  }
  for (auto& d : done) EXPECT_EQ(d.get_future().get().body, "ok");
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(fetch(*fetcher, server.base() + "/").body, "ok");
  EXPECT_EQ(fetch(*fetcher, server.base() + "/").body, "ok");
  EXPECT_EQ(server.connections(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(fetch(*fetcher, server.base() + "/").body, "ok");
  EXPECT_EQ(server.connections(), 5);
}

TEST(FetchTest, AThrowingCallbackIsLoggedAndTheClientGoesOn) {
  TestServer server([](const ServedRequest&) { return Reply{.body = "ok"}; });
  auto fetcher = makeFetcher();
  fetcher->post([] { throw std::runtime_error("a bug in a callback"); });
  fetcher->get(server.base() + "/",
               [](FetchResult) { throw std::logic_error("another"); });
  EXPECT_EQ(fetch(*fetcher, server.base() + "/").body, "ok");
}

TEST(FetchTest, HttpsChecksTheCertificateAndItsName) {
  auto certs = devbackend::TestCerts::Make();
  ASSERT_TRUE(certs.ok()) << certs.status();
  auto reply = [](const ServedRequest&) { return Reply{.body = "secure"}; };
  TestServer good(reply, (*certs)->server_cert_pem, (*certs)->server_key_pem);
  TestServer misnamed(reply, (*certs)->misnamed_cert_pem,
                      (*certs)->misnamed_key_pem);
  const std::string port = std::to_string(good.port());

  auto trusting = makeFetcher({}, (*certs)->ca_file);
  EXPECT_EQ(fetch(*trusting, good.base() + "/").body, "secure");
  EXPECT_EQ(fetch(*trusting, good.base() + "/").body, "secure");
  EXPECT_EQ(good.connections(), 1);  // kept alive over TLS too
  EXPECT_EQ(fetch(*trusting, "https://localhost:" + port + "/").body, "secure");
  FetchResult wrong_name = fetch(*trusting, misnamed.base() + "/");
  EXPECT_NE(wrong_name.error.find("TLS handshake failed"), std::string::npos)
      << wrong_name.error;

  auto system_roots = makeFetcher();
  EXPECT_NE(fetch(*system_roots, good.base() + "/")
                .error.find("TLS handshake failed"),
            std::string::npos);
  auto other_ca = makeFetcher({}, (*certs)->other_ca_file);
  EXPECT_NE(
      fetch(*other_ca, good.base() + "/").error.find("TLS handshake failed"),
      std::string::npos);

  EXPECT_FALSE(Fetcher::Create((*certs)->dir + "/missing.pem").ok());
}

}  // namespace
}  // namespace halvoro::mcp
