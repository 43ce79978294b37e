// The program serving MCP over HTTP, against the recording backend: both
// eras, a token per caller, the Origin and Host guard, the limits, the
// probes and the drain on SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/devbackend.h"
#include "devbackend/test_support.h"
#include "gtest/gtest.h"
#include "halvoro/v1/tasks.pb.h"
#include "tests/http_client.h"

namespace halvoro::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// These strings pick out one backend method in SetReply, SetHandler and CallsTo. The status tool
// ends up at the first and the tasks_list tool at the second, which is how a test ties an HTTP
// request to the backend call it caused.
constexpr char kStatus[] = "AdminService/GetSystemStatus";
constexpr char kListTasks[] = "TaskService/ListTasks";

// Headers for a 2026-era request with the fixed token "t". Mcp-Name is added only when `name` is
// not empty, so leaving it out of a tools/call gives the case of a missing name header.
std::vector<std::string> modernHeaders(const std::string& method,
                                       const std::string& name = "") {
  std::vector<std::string> h = {bearer("t"), "MCP-Protocol-Version: 2026-07-28",
                                "Mcp-Method: " + method};
  if (!name.empty()) h.push_back("Mcp-Name: " + name);
  return h;
}

// Reads /metrics over `c` until the gauge `name` shows `want`; false when
// it does not within kWait.
bool waitForGauge(HttpConnection& c, const std::string& name, double want) {
  // The line feed in front and the space behind make this match a whole metric name at the start
  // of a line. A "# TYPE" line or a longer name that merely contains `name` does not match, and
  // neither does a sample with labels.
  const std::string prefix = "\n" + name + " ";
  // Each round sends a new request on `c`, so `c` must be kept alive and have no unread answer.
  // The deadline is checked only between rounds; a single get can still block for its own timeout.
  for (auto end = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(5))) {
    // The added line feed lets a metric on the very first line match the prefix too.
    const std::string m = "\n" + c.get("/metrics").body;
    const size_t at = m.find(prefix);
    if (at != std::string::npos &&
        std::strtod(m.c_str() + at + prefix.size(), nullptr) == want)
      return true;
  }
  return false;
}

class HttpE2ETest : public testing::Test {
 protected:
  // A fatal failure inside StartBackend would by itself only leave that function. The macro ends
  // SetUp as well, and gtest then skips the test body, so tests may use `backend_` without
  // checking it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(devbackend::StartBackend(&backend_));
  }

  // Starts the program against this test's backend. The shared flags go in front of the test's
  // own. The program gets a token of its own so that tests can tell it apart from the caller's
  // token in what the backend records.
  HttpServerProcess start(std::vector<std::string> args = {},
                          std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"-insecure", "-addr", backend_->address(),
                               "-token", "the-programs-own-token"});
    return startHttpServer(std::move(args), std::move(env));
  }

  // gtest builds a new fixture for each test, so replies set and calls recorded in one test do not
  // reach the next.
  std::unique_ptr<devbackend::Backend> backend_;
};

// Everything here runs in order over the single connection `c`. A request counts as 2025-era when
// it has neither the 2026 headers nor a params._meta, so the two eras can follow each other
// without reconnecting.
TEST_F(HttpE2ETest, ServesBothEras) {
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  const std::vector<std::string> legacy = {bearer("t")};

  HttpReply r =
      c.post(request(1, "initialize",
                     {{"protocolVersion", "2025-11-25"},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
             legacy);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // header() gives an empty string for an absent header, so this checks that no session is handed
  // out. The later legacy requests accordingly send no session id.
  EXPECT_EQ(r.header("mcp-session-id"), "");
  EXPECT_EQ(r.json()["result"]["protocolVersion"], "2025-11-25");

  // A notification has no id and so gets no JSON-RPC answer: the HTTP reply is 202 with an empty
  // body.
  r = c.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             legacy);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");

  r = c.post(request(2, "tools/list"), legacy);
  EXPECT_EQ(r.status, 200);
  // The count is exact, so adding or removing a tool means changing this number.
  EXPECT_EQ(r.json()["result"]["tools"].size(), 42u);

  r = c.post(call(3, "status"), legacy);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], "{}");
  // The same bytes as over stdio: one JSON text, no line feed.
  EXPECT_EQ(r.body.back(), '}');

  // An unknown method stays in-band in the 2025 era.
  r = c.post(request(4, "prompts/list"), legacy);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["error"]["code"], -32601);

  // The 2026 era on the same connection: each request on its own.
  r = c.post(request(5, "server/discover", modernParams()),
             modernHeaders("server/discover"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["result"]["supportedVersions"][0], "2026-07-28");
  r = c.post(request(6, "tools/call",
                     modernParams(
                         {{"name", "status"}, {"arguments", json::object()}})),
             modernHeaders("tools/call", "status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["result"]["resultType"], "complete");
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], "{}");

  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    int code;
  };
  // Each row breaks one rule and names both the HTTP status and the JSON-RPC code. The same
  // unknown-method code -32601 that came with 200 above comes with 404 here. In "unsupported
  // version" the header and _meta agree on v9, so the refusal is about the version and not about a
  // mismatch, which would give -32020.
  const Case cases[] = {
      {"removed method", request(7, "initialize", modernParams()),
       modernHeaders("initialize"), 404, -32601},
      {"unknown method", request(8, "resources/list", modernParams()),
       modernHeaders("resources/list"), 404, -32601},
      {"method header differs", request(9, "tools/list", modernParams()),
       modernHeaders("tools/call"), 400, -32020},
      {"name header missing",
       request(10, "tools/call", modernParams({{"name", "status"}})),
       modernHeaders("tools/call"), 400, -32020},
      {"unsupported version",
       request(11, "tools/list",
               {{"_meta",
                 {{"io.modelcontextprotocol/protocolVersion", "v9"},
                  {"io.modelcontextprotocol/clientCapabilities",
                   json::object()}}}}),
       {bearer("t"), "MCP-Protocol-Version: v9", "Mcp-Method: tools/list"},
       400,
       -32022},
      {"no capabilities",
       request(12, "tools/list",
               {{"_meta",
                 {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}}),
       modernHeaders("tools/list"), 400, -32602},
      {"2026 header, 2025 body", request(13, "tools/list"),
       modernHeaders("tools/list"), 400, -32602},
      {"unknown 2025 version header",
       request(14, "tools/list"),
       {bearer("t"), "MCP-Protocol-Version: 1999-01-01"},
       400,
       -32000},
      {"not JSON", "{", legacy, 400, -32700},
      {"a batch", "[" + request(15, "ping") + "]", legacy, 400, -32600},
  };
  // All rows share `c`, so an error answer must leave the connection usable. If one closed it, the
  // next row would read status 0 and fail under its own name.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    r = c.post(k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], k.code) << r.body;
  }
  EXPECT_EQ(c.post(request(16, "tools/list", modernParams()),
                   modernHeaders("tools/list"))
                .json()["id"],
            16);  // the connection is still kept alive
  // No request above names tasks_list, so an entry here would mean that a refused or listing
  // request had reached the backend.
  EXPECT_TRUE(backend_->CallsTo(kListTasks).empty());
}

TEST_F(HttpE2ETest, EachCallerBringsItsOwnToken) {
  // Two callers at once, each call held at the backend until both arrived.
  backend_->SetReply(kStatus, {.hold = true});
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection a(s.port), b(s.port);
  // sendRaw and not post: post would block reading an answer that the backend holds back until
  // ReleaseHeld, and the second call would not be sent while the first is in flight.
  a.sendRaw(postText(call(1, "status"), {bearer("token-a")}));
  b.sendRaw(postText(call(1, "status"), {bearer("token-b")}));
  ASSERT_TRUE(backend_->WaitForCalls(2));
  backend_->ReleaseHeld();
  EXPECT_EQ(a.read().status, 200);
  EXPECT_EQ(b.read().status, 200);
  std::vector<std::string> seen;
  for (const devbackend::Call& c : backend_->CallsTo(kStatus))
    seen.push_back(c.Header("authorization").value_or("<none>"));
  // The order in which the two calls reach the backend is not fixed, so the tokens are sorted
  // before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Bearer token-a", "Bearer token-b"}));

  // Many calls from two callers interleaved never mix their tokens.
  backend_->Reset();
  // The short delay keeps calls of both callers in progress at the same time, which is when a
  // shared token could leak from one to the other.
  backend_->SetHandler(kListTasks, [](const google::protobuf::Message&) {
    return devbackend::Reply{.delay = milliseconds(2)};
  });
  // The token is also sent as project_id, so each recorded call carries the value its header must
  // have: a request for project "alpha" has to come with "Bearer alpha". A caller stops at its
  // first bad answer, which keeps the failure output short.
  auto caller = [&](std::string token) {
    HttpConnection c(s.port);
    for (int i = 0; i < 40; ++i) {
      HttpReply r = c.post(call(i, "tasks_list", {{"project_id", token}}),
                           {bearer(token)});
      if (r.status != 200) {
        ADD_FAILURE() << token << " call " << i << ": " << r.status << " "
                      << r.body;
        return false;
      }
    }
    return true;
  };
  // std::launch::async forces a thread for each caller. The default policy may put the work off
  // until get(), and the callers would then run one after the other.
  auto one = std::async(std::launch::async, caller, "alpha");
  auto two = std::async(std::launch::async, caller, "beta");
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(two.get());
  // Read only after both get() calls have returned, when all 2 x 40 = 80 calls have been answered.
  const auto calls = backend_->CallsTo(kListTasks);
  EXPECT_EQ(calls.size(), 80u);
  for (const devbackend::Call& c : calls) {
    const auto* req = c.RequestAs<v1::ListTasksRequest>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(c.Header("authorization"), "Bearer " + req->project_id());
  }
  // The program's standard error is added only after a failure, to help explain it.
  if (HasFailure()) ADD_FAILURE() << s.process->stderrText();
}

TEST_F(HttpE2ETest, RefusesCallersWithoutAUsableToken) {
  HttpServerProcess s =
      start({"-http-public-url", "https://mcp.example.com/mcp", "-auth-servers",
             "https://auth.example.com"});
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  const std::string metadata =
      "resource_metadata=\"https://mcp.example.com/.well-known/"
      "oauth-protected-resource/mcp\"";

  // With no credentials at all the challenge names no error; the Basic attempt below does send
  // some and gets invalid_token.
  HttpReply r = c.post(call(1, "status"), {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("www-authenticate"), "Bearer " + metadata);
  // A 401 for a missing or unusable token closes the connection, so each further attempt opens its
  // own.
  r = HttpConnection(s.port).post(call(1, "status"),
                                  {"Authorization: Basic dXNlcjpwdw=="});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("www-authenticate"),
            "Bearer error=\"invalid_token\", " + metadata);

  // The metadata document, without a token.
  r = HttpConnection(s.port).get("/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["resource"], "https://mcp.example.com/mcp");
  EXPECT_EQ(r.json()["authorization_servers"][0], "https://auth.example.com");

  // The backend refuses the token: 401, the tool's error in the body.
  backend_->SetReply(kStatus,
                     devbackend::Error(grpc::UNAUTHENTICATED, "bad token"));
  r = HttpConnection(s.port).post(call(2, "status"), {bearer("expired")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("www-authenticate"),
            "Bearer error=\"invalid_token\", " + metadata +
                ", error_description=\"the backend refused the token\"");
  // The HTTP status tells the client to get a new token, while the body is still an ordinary tool
  // result with isError set.
  EXPECT_EQ(r.json()["result"]["isError"], true);
  // Nothing went out without the caller's token, and never the program's.
  for (const devbackend::Call& call : backend_->Calls())
    EXPECT_EQ(call.Header("authorization"), "Bearer expired");
  // The program must not write a caller's token to its log, even when the token was refused.
  EXPECT_EQ(s.process->stderrText().find("expired"), std::string::npos);
}

// POST /mcp on a new connection with exactly these header lines (and the
// body's length), then its answer.
HttpReply rawPost(int port, const std::vector<std::string>& lines,
                  const std::string& body) {
  // The connection is new for each call and closed on return, so a refusal that ends it cannot
  // disturb the next case.
  HttpConnection c(port);
  std::string text = "POST /mcp HTTP/1.1\r\n";
  for (const std::string& h : lines) text += h + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.sendRaw(text);
  return c.read();
}

TEST_F(HttpE2ETest, ForeignOriginAndHostReachNothing) {
  HttpServerProcess s =
      start({}, {{"HALVORO_HTTP_ALLOWED_ORIGINS", "https://app.example.org"}});
  ASSERT_NE(s.port, 0);
  struct Case {
    std::string name;
    std::string host;
    std::vector<std::string> headers;
    int status;
  };
  const std::string body = call(1, "status");
  const Case cases[] = {
      {"foreign origin",
       "127.0.0.1",
       {bearer("t"), "Origin: http://evil.example.com"},
       403},
      {"foreign host", "evil.example.com", {bearer("t")}, 403},
      {"null origin", "127.0.0.1", {bearer("t"), "Origin: null"}, 403},
      {"loopback origin",
       "localhost:1234",
       {bearer("t"), "Origin: http://localhost:3000"},
       200},
      {"listed origin",
       "127.0.0.1",
       {bearer("t"), "Origin: https://app.example.org"},
       200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> lines = {"Host: " + k.host,
                                      "Content-Type: application/json"};
    lines.insert(lines.end(), k.headers.begin(), k.headers.end());
    HttpReply r = rawPost(s.port, lines, body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200) {
      // "Origin: " is 8 characters, so substr(8) leaves the origin itself, which must be echoed
      // exactly. This needs Origin to be the second header in every row that expects 200.
      EXPECT_EQ(r.header("access-control-allow-origin"),
                k.headers[1].substr(8));
    }
  }
  // Two of the five rows expect 200, and only those may reach the backend.
  EXPECT_EQ(backend_->CallsTo(kStatus).size(), 2u);
}

TEST_F(HttpE2ETest, HeaderNamesInAnyCaseAndHeadersSentTwice) {
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string says;  // in the answer's body
  };
  const std::string body = call(1, "status");
  // In the rows with a repeated header the first copy alone would be acceptable, so a server that
  // simply took the first one would answer 200 and fail the test. The text in `says` tells apart
  // refusals that share status 400.
  const Case cases[] = {
      {"names in any case",
       {"host: LOCALHOST:1", "AUTHORIZATION: Bearer t",
        "content-TYPE: application/json", "accept: application/json"},
       200,
       "\"result\""},
      {"Host twice",
       {"Host: 127.0.0.1", "HOST: evil.example.com", bearer("t"),
        "Content-Type: application/json"},
       400,
       "Origin or Host sent twice"},
      {"Origin twice",
       {"Host: 127.0.0.1", "Origin: http://localhost", "origin: http://a.b",
        bearer("t"), "Content-Type: application/json"},
       400,
       "Origin or Host sent twice"},
      {"Authorization twice",
       {"Host: 127.0.0.1", bearer("t"), "authorization: Bearer u",
        "Content-Type: application/json"},
       400,
       "Authorization sent twice"},
      {"a foreign host in capitals",
       {"Host: EVIL.Example.com", bearer("t"),
        "Content-Type: application/json"},
       403,
       "Invalid Host"},
      {"an Accept without JSON",
       {"Host: 127.0.0.1", bearer("t"), "Content-Type: application/json",
        "ACCEPT: text/html"},
       406,
       "Not Acceptable"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpReply r = rawPost(s.port, k.headers, body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_NE(r.body.find(k.says), std::string::npos) << r.body;
  }
  EXPECT_EQ(backend_->CallsTo(kStatus).size(), 1u);
}

TEST_F(HttpE2ETest, LimitsHoldUnderAbuse) {
  // The hold is set up front but first matters for the queue check: the requests before it are all
  // refused or dropped ahead of the backend, so WaitForCalls(1) below counts from zero.
  backend_->SetReply(kStatus, {.hold = true});
  HttpServerProcess s =
      start({"-http-max-body", "1000", "-http-header-timeout", "300ms",
             "-http-max-calls", "1", "-http-max-waiting", "1",
             "-http-max-connections", "8"});
  ASSERT_NE(s.port, 0);

  {
    // A body over the limit is refused on its length, unread.
    HttpConnection big(s.port);
    HttpReply r = big.post(call(1, "status", {{"x", std::string(2000, 'a')}}),
                           {bearer("t")});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("connection"), "close");
    // So is a chunked body that grows over it while being read.
    HttpConnection chunked(s.port);
    // 7d0 is hexadecimal for 2000, twice the limit. No length is announced in advance, so the
    // server can find out only by counting as it reads.
    chunked.sendRaw(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7d0\r\n" +
        std::string(2000, ' ') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read().status, 413);

    // Headers over 8 KiB.
    HttpConnection fat(s.port);
    r = fat.post(call(1, "status"),
                 {bearer("t"), "X-Padding: " + std::string(9000, 'p')});
    EXPECT_EQ(r.status, 431);

    // Framing a proxy could read otherwise, and no length at all.
    HttpConnection smuggle(s.port);
    // The two framings disagree about where the body ends: Content-Length stops after 4 bytes,
    // while the final chunk takes 5, which would leave one byte to be read as the start of another
    // request.
    smuggle.sendRaw(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
        "Content-Type: application/json\r\nContent-Length: 4\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(smuggle.read().status, 400);
    HttpConnection no_length(s.port);
    no_length.sendRaw(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
        "Content-Type: application/json\r\n\r\n");
    EXPECT_EQ(no_length.read().status, 411);

    // A header that never ends is dropped after the header deadline.
    HttpConnection slow(s.port);
    slow.sendRaw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // The wait is ten times the 300ms deadline, to leave room for a slow machine.
    EXPECT_TRUE(slow.closedByPeer(milliseconds(3000)));
  }
  // Watches the gauges; counts as one of the eight connections below.
  HttpConnection watch(s.port);
  // A value of 1 means only `watch` is left. Going on earlier would let connections from the block
  // above still count against the cap of eight.
  ASSERT_TRUE(waitForGauge(watch, "halvoro_mcp_http_connections", 1));
  {
    // One call in progress, one waiting, the third refused at once.
    HttpConnection first(s.port), second(s.port), third(s.port);
    first.sendRaw(postText(call(1, "status"), {bearer("t")}));
    // The order decides who gets which place: the first call must be at the backend before the
    // second is sent, and the second must show as waiting before the third. Otherwise the third
    // could take the waiting place and not be refused.
    ASSERT_TRUE(backend_->WaitForCalls(1));
    second.sendRaw(postText(call(2, "status"), {bearer("t")}));
    ASSERT_TRUE(waitForGauge(watch, "halvoro_mcp_calls_waiting", 1));
    HttpReply r = third.post(call(3, "status"), {bearer("t")});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("retry-after"), "1");
    // The refusal carries the request's id, so the client can match it to its call.
    EXPECT_EQ(r.json()["id"], 3);
    // The new reply goes in before the release. The second call reaches the backend only once the
    // first is done, and would be held again if the hold were still set.
    backend_->SetReply(kStatus, {});
    backend_->ReleaseHeld();
    EXPECT_EQ(first.read().status, 200);
    EXPECT_EQ(second.read().status, 200);
  }

  // Connections beyond the cap get a 503 and are closed. (The server sees
  // the ones above closed a moment later.)
  ASSERT_TRUE(waitForGauge(watch, "halvoro_mcp_http_connections", 1));
  std::vector<std::unique_ptr<HttpConnection>> open;
  // With `watch` as the first, seven more make eight. The answered /healthz shows that the server
  // has taken each connection before the next is opened, and the vector keeps them open.
  for (int i = 1; i < 8; ++i) {
    open.push_back(std::make_unique<HttpConnection>(s.port));
    EXPECT_EQ(open.back()->get("/healthz").status, 200);
  }
  // Nothing is sent here: the server answers a connection over the cap without waiting for a
  // request.
  HttpReply busy = HttpConnection(s.port).read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
}

// Each wait of a connection has its own deadline, and one that passed
// while the connection went on to wait for something else ends nothing.
TEST_F(HttpE2ETest, EachWaitHasItsOwnDeadline) {
  HttpServerProcess s =
      start({"-http-header-timeout", "300ms", "-http-body-timeout", "300ms",
             "-http-idle-timeout", "900ms"});
  ASSERT_NE(s.port, 0);

  // Idle past the last request's header deadline, within the idle one:
  // still served; idle past that: closed.
  HttpConnection kept(s.port);
  EXPECT_EQ(kept.post(call(1, "status"), {bearer("t")}).status, 200);
  // 500ms lies between the 300ms header deadline and the 900ms idle one. A header timer left
  // running from the first request would have closed the connection by now.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(kept.post(call(2, "status"), {bearer("t")}).status, 200);
  EXPECT_TRUE(kept.closedByPeer(milliseconds(3000)));

  // A body that stops coming: closed after the body deadline.
  HttpConnection stalled(s.port);
  // Only 4 of the 100 announced bytes are sent, so the headers are complete and the body deadline
  // is the one that applies.
  stalled.sendRaw(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"js");
  EXPECT_TRUE(stalled.closedByPeer(milliseconds(3000)));

  // A backend call longer than every deadline is waited for.
  backend_->SetReply(kStatus, {.hold = true});
  HttpConnection slow(s.port);
  slow.sendRaw(postText(call(3, "status"), {bearer("t")}));
  // The count includes the two calls made on `kept`. The stalled request does not count, since it
  // never became a call.
  ASSERT_TRUE(backend_->WaitForCalls(3));
  // 1200ms is longer than the header, body and idle deadlines, so any of them still running would
  // cut the call off.
  std::this_thread::sleep_for(milliseconds(1200));
  backend_->SetReply(kStatus, {});
  backend_->ReleaseHeld();
  EXPECT_EQ(slow.read().status, 200);
}

TEST_F(HttpE2ETest, ProbesAndOtherMethods) {
  // A backend nobody listens on: alive, never ready.
  HttpServerProcess down = startHttpServer(
      {"-insecure", "-addr", "127.0.0.1:1", "-http-idle-timeout", "5s"});
  ASSERT_NE(down.port, 0);
  HttpConnection d(down.port);
  EXPECT_EQ(d.get("/healthz").status, 200);
  EXPECT_EQ(d.get("/readyz").status, 503);

  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  HttpReply ready;
  // The program may not have reached its backend yet, so readiness is polled, for about 5 seconds
  // of sleeping at most. The initial status 0 gets the loop going.
  for (int i = 0; i < 100 && ready.status != 200; ++i) {
    ready = c.get("/readyz");
    if (ready.status != 200) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(c.get("/nothing").status, 404);
  HttpReply r = c.get("/mcp");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "POST");
  c.sendRaw("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read().status, 405);
  HttpConnection plain(s.port);
  // "{}" is no valid request either; getting 415 here and 406 below shows that these headers are
  // judged before the body.
  plain.sendRaw(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(plain.read().status, 415);
  HttpConnection accept(s.port);
  accept.sendRaw(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
      "Content-Type: application/json\r\nAccept: text/html\r\n"
      "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(accept.read().status, 406);
}

// The requests below are counted one by one in the metrics, so adding or removing one changes the
// expected numbers.
TEST_F(HttpE2ETest, MetricsCountWithoutCallerText) {
  HttpServerProcess s = start();
  ASSERT_NE(s.port, 0);
  HttpConnection c(s.port);
  EXPECT_EQ(c.post(call(1, "status"), {bearer("secret-token-1")}).status, 200);
  EXPECT_EQ(c.post(call(2, "tasks_list", {{"project_id", "p-9"}}),
                   {bearer("secret-token-1")})
                .status,
            200);
  EXPECT_EQ(c.post(call(3, "no_such_tool_xyz"), {bearer("t")}).status, 200);
  EXPECT_EQ(c.post(request(4, "weird/method-abc"), {bearer("t")}).status, 200);
  EXPECT_EQ(c.post(call(5, "status"), {}).status, 401);  // closes it

  HttpReply r = HttpConnection(s.port).get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"),
            "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.body;
  // The three tools/call requests with a token all count under status 200, the unknown tool
  // included. The one without a token counts as method "none", and an unknown method or tool
  // becomes "other". Names ending in a space are checked for presence only, because their values
  // vary.
  for (const char* want : {
           "halvoro_mcp_http_requests_total{method=\"tools/"
           "call\",status=\"200\"} 3",
           "halvoro_mcp_http_requests_total{method=\"other\",status=\"200\"} 1",
           "halvoro_mcp_http_requests_total{method=\"none\",status=\"401\"} 1",
           "halvoro_mcp_tool_calls_total{tool=\"status\",outcome=\"ok\"} 1",
           // An unknown tool's call was no call.
           "halvoro_mcp_tool_calls_total{tool=\"other\",outcome=\"invalid\"} "
           "1",
           "halvoro_mcp_backend_call_seconds_count{method=\"TaskService/"
           "ListTasks\"} 1",
           "halvoro_mcp_backend_call_seconds_count{method=\"AdminService/"
           "GetSystemStatus\"} 1",
           "halvoro_mcp_http_connections ",
           "halvoro_mcp_calls_in_progress 0",
           "process_resident_memory_bytes ",
       }) {
    EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
  }
  // Nothing a caller sent shows: not its token, arguments or names.
  for (const char* secret :
       {"secret-token", "p-9", "no_such_tool_xyz", "weird/method"}) {
    EXPECT_EQ(m.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HttpE2ETest, SigtermDrainsRequestsInFlight) {
  backend_->SetReply(kStatus, {.hold = true});
  HttpServerProcess s = start({"-http-drain", "10s"});
  ASSERT_NE(s.port, 0);
  HttpConnection busy(s.port), idle(s.port), probe(s.port);
  EXPECT_EQ(idle.get("/healthz").status, 200);
  busy.sendRaw(postText(call(1, "status"), {bearer("t")}));
  ASSERT_TRUE(backend_->WaitForCalls(1));
  probe.sendRaw("GET /readyz HTTP/1.1\r\n");  // a request under way
  ASSERT_TRUE(probe.readByPeer());

  s.process->signal(SIGTERM);
  EXPECT_TRUE(idle.closedByPeer());  // idle connections close at once
  probe.sendRaw("Host: 127.0.0.1\r\n\r\n");
  HttpReply r = probe.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("connection"), "close");
  // The listener is closed: a balancer's next try goes elsewhere.
  EXPECT_FALSE(connectable(s.port));

  backend_->ReleaseHeld();
  r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], "{}");
  EXPECT_EQ(s.process->wait(), 0);
}

TEST_F(HttpE2ETest, DrainThatRunsOutCancelsTheCalls) {
  // The call is never released, so only the end of the 200ms drain can finish it.
  backend_->SetReply(kStatus, {.hold = true});
  HttpServerProcess s = start({"-http-drain", "200ms"});
  ASSERT_NE(s.port, 0);
  HttpConnection busy(s.port);
  busy.sendRaw(postText(call(1, "status"), {bearer("t")}));
  ASSERT_TRUE(backend_->WaitForCalls(1));
  s.process->signal(SIGTERM);
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_EQ(s.process->wait(), 1);
  // Looked for after wait(), when the program has exited and has written all it will.
  EXPECT_NE(s.process->stderrText().find("drain timed out"), std::string::npos);
}

}  // namespace
}  // namespace halvoro::test
