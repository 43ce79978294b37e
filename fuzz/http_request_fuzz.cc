// Bytes from a client through the HTTP request path, in process: the
// request reader with the server's limits and a small body budget, fed in
// reads of varying size, the checks on the header, then the checks on the
// body and the dispatcher, for as many requests as the bytes hold. Nothing
// may throw; every answer must be a whole HTTP answer whose Content-Length
// is its body's length, a refusal must close the connection, and every
// answer made later must arrive.
#include <memory>
#include <optional>
#include <string>

#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/http/request_reader.h"
#include "cmd/mcp/tools/args.h"
#include "fuzz/fuzz_target.h"

namespace {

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
  static halvoro::mcp::CallService calls(
      {.in_progress = settings().max_calls, .waiting = settings().max_waiting},
      halvoro::mcp::Overload::kRefuse);
  static halvoro::mcp::Endpoint endpoint(server(), calls, settings(), {},
                                         /*loopback_bound=*/true);
  if (data.empty()) return;
  // The first byte sets how much each read brings: the limits must hold
  // however the bytes are cut.
  const size_t read_size = size_t{1} << (static_cast<uint8_t>(data[0]) % 17);
  const std::string_view input = data.substr(1);
  halvoro::mcp::MemoryBudget budget(96 << 10, 0);
  std::string buffered;
  size_t fed = 0;
  // Bytes received: what the reader has not used, and one more read.
  auto receive = [&] {
    if (fed == input.size()) return false;
    const size_t n = std::min(read_size, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
    return true;
  };
  for (int requests = 0; requests < 8; ++requests) {
    if (buffered.empty() && !receive()) return;
    halvoro::mcp::RequestReader reader(settings().max_body, &budget);
    using Step = halvoro::mcp::RequestReader::Step;
    bool header_seen = false;
    std::optional<HttpAnswer> early;
    for (;;) {
      size_t used = 0;
      const Step step = reader.read(buffered, &used);
      FUZZ_CHECK(used <= buffered.size());
      buffered.erase(0, used);
      // What waits unused stays within a header (with the room of its
      // Authorization field), a chunk's line and a trailer, and one read.
      FUZZ_CHECK(buffered.size() <=
                 halvoro::mcp::kMaxHeader + halvoro::mcp::kMaxAuthorization +
                     halvoro::mcp::kMaxChunkHeader + read_size + 4);
      if (step == Step::kRefused) {
        const HttpAnswer refusal = reader.refusal();
        FUZZ_CHECK(refusal.close);
        checkAnswer(refusal);
        return;  // the connection closes
      }
      if (step == Step::kHeader) {
        FUZZ_CHECK(!header_seen);
        header_seen = true;
        early = endpoint.answerHeader(reader.request().base(), reader.chunked(),
                                      reader.contentLength());
        if (early) break;
        if (!reader.startBody()) {
          FUZZ_CHECK(reader.refusal().status == 503 ||
                     reader.refusal().status == 413);
          return;
        }
        continue;
      }
      if (step == Step::kDone) break;
      if (!receive()) return;  // the peer went
    }
    if (early) {
      checkAnswer(*early);
      if (early->close) return;
      continue;
    }
    FUZZ_CHECK(header_seen);
    std::optional<AnswerParts> later;
    auto make_call = [&](std::string token) {
      FUZZ_CHECK(!token.empty());
      return std::make_shared<halvoro::mcp::HttpCall>(
          std::move(token),
          [&](AnswerParts parts) { later = std::move(parts); });
    };
    halvoro::mcp::RequestNote note;
    std::optional<HttpAnswer> now =
        endpoint.answer(reader.request(), make_call, nullptr, "", &note);
    if (!now) {
      FUZZ_CHECK(later.has_value());
      now = endpoint.answerFor(*std::move(later), note);
    }
    checkAnswer(*now);
    if (!reader.keepAlive()) return;
  }
}
