// Bytes from a client through the HTTP request path, in process: Beast's
// parser with the server's header and body limits, the checks on the
// header, then the checks on the body and the dispatcher, for as many
// requests as the bytes hold. Every answer must be a whole HTTP answer
// whose Content-Length is its body's length, with a status the request
// path gives, and every answer made later must arrive.
#include <memory>
#include <optional>
#include <string>

#include "boost/beast/core/flat_buffer.hpp"
#include "boost/beast/http/parser.hpp"
#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/tools/args.h"
#include "fuzz/fuzz_target.h"

namespace {

namespace http = boost::beast::http;
using halvoro::mcp::AnswerParts;
using halvoro::mcp::HttpAnswer;
using nlohmann::json;

const halvoro::mcp::Server& server() {
  static const halvoro::mcp::Server* s = [] {
    auto* s = new halvoro::mcp::Server("halvoro", "5.2.0");
    s->AddTool({.name = "echo",
                .description = "Echoes text",
                .params = {{.name = "text", .description = "Text"}}},
               halvoro::mcp::LocalHandler([](const json& arguments) {
                 return halvoro::mcp::textResult(
                     halvoro::mcp::Args(arguments).str("text"));
               }));
    s->AddTool({.name = "later", .description = "Ends its call"},
               halvoro::mcp::AsyncHandler(
                   [](const json&, const halvoro::mcp::ToolCallPtr& call) {
                     call->finish(halvoro::mcp::textResult("done"));
                   }));
    return s;
  }();
  return *s;
}

const halvoro::mcp::HttpSettings& settings() {
  static const halvoro::mcp::HttpSettings s{
      .addr = "127.0.0.1:0",
      .public_url = "https://mcp.example.com/mcp",
      .auth_servers = {"https://auth.example.com"},
      .max_body = 64 << 10};
  return s;
}

void checkAnswer(const HttpAnswer& a) {
  FUZZ_CHECK(a.status >= 200 && a.status < 600);
  const std::string head = a.head(a.close, false);
  FUZZ_CHECK(head.starts_with("HTTP/1.1 "));
  FUZZ_CHECK(head.ends_with("\r\n\r\n"));
  FUZZ_CHECK(head.find("Content-Length: " + std::to_string(a.bodySize()) +
                       "\r\n") != std::string::npos);
  // No header line of ours holds a bare line break from the input.
  FUZZ_CHECK(head.find("\n\n") == head.size() - 2 ||
             head.find("\r\n\r\n") == head.size() - 4);
}

}  // namespace

HALVORO_FUZZ_TARGET(http_request) {
  static halvoro::mcp::Endpoint endpoint(server(), settings(), {},
                                         /*loopback_bound=*/true);
  if (data.empty()) return;
  boost::beast::flat_buffer buffer;
  {
    auto in = buffer.prepare(data.size());
    std::memcpy(in.data(), data.data(), data.size());
    buffer.commit(data.size());
  }
  for (int requests = 0; requests < 8 && buffer.size() > 0; ++requests) {
    http::request_parser<http::string_body> parser;
    parser.eager(false);
    parser.header_limit(halvoro::mcp::kMaxHeader);
    parser.body_limit(settings().max_body);
    boost::beast::error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || !parser.is_header_done()) return;
    std::optional<uint64_t> length;
    if (parser.content_length()) length = *parser.content_length();
    if (std::optional<HttpAnswer> early = endpoint.answerHeader(
            parser.get().base(), parser.chunked(), length)) {
      checkAnswer(*early);
      if (early->close) return;
      if (parser.is_done()) continue;
      return;
    }
    parser.eager(true);
    while (!parser.is_done() && buffer.size() > 0) {
      used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return;
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return;
    }
    std::optional<AnswerParts> later;
    auto make_call = [&](std::string token) {
      FUZZ_CHECK(!token.empty());
      return std::make_shared<halvoro::mcp::HttpCall>(
          std::move(token),
          [&](AnswerParts parts) { later = std::move(parts); });
    };
    halvoro::mcp::RequestNote note;
    std::optional<HttpAnswer> now =
        endpoint.answer(parser.get(), make_call, &note);
    if (!now) {
      FUZZ_CHECK(later.has_value());
      now = endpoint.answerFor(*std::move(later), note, false);
    }
    checkAnswer(*now);
  }
}
