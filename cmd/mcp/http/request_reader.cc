#include "cmd/mcp/http/request_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boost/beast/http/error.hpp"
#include "cmd/mcp/calls/heap.h"
#include "cmd/mcp/http/text.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

HttpAnswer closing(unsigned status, std::string text) {
  return plainAnswer(status, std::move(text), /*close=*/true);
}

HttpAnswer tooLarge() { return closing(413, "413 Request Entity Too Large\n"); }

HttpAnswer headerTooLarge() {
  return closing(431, "431 Request Header Fields Too Large\n");
}

HttpAnswer framingError(unsigned status, std::string_view message) {
  HttpAnswer a = jsonError(status, kNullId, kTransportError, message);
  a.close = true;
  return a;
}

// The Content-Length a header's text declares (the first one, saturated);
// 0 when it has none.
size_t declaredIn(std::string_view header) {
  header = header.substr(0, header.find("\r\n\r\n"));
  constexpr std::string_view kName = "content-length:";
  for (std::string_view line : text::split(header, '\n')) {
    if (line.size() < kName.size() ||
        !text::iequals(line.substr(0, kName.size()), kName)) {
      continue;
    }
    size_t n = 0;
    for (char c : text::trim(line.substr(kName.size()))) {
      if (c < '0' || c > '9') break;
      n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX
                                  : n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
  }
  return 0;
}

HttpAnswer busy() {
  HttpAnswer a = closing(503,
                         "503 Service Unavailable: too many request bodies "
                         "are being read; retry later\n");
  a.headers.emplace_back("Retry-After", "1");
  return a;
}

}  // namespace

unsigned transferEncodingStatus(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    for (std::string_view part : text::split(value, ',')) {
      part = text::trim(part);
      if (!part.empty()) codings.push_back(part);  // empty list elements
    }
  }
  if (codings.empty() || !text::iequals(codings.back(), "chunked")) return 400;
  unsigned status = 0;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    // A coding is a token, optionally followed by parameters.
    const std::string_view name =
        text::trim(codings[i].substr(0, codings[i].find(';')));
    if (!isToken(name) || text::iequals(name, "chunked")) return 400;
    status = 501;
  }
  return status;
}

ChunkMeta checkChunkMeta(std::string_view in, size_t trailer_room) {
  size_t start = in.starts_with("\r\n") ? 2 : 0;  // the end of the chunk before
  const size_t eol = in.find("\r\n", start);
  const size_t line = (eol == std::string_view::npos ? in.size() : eol) - start;
  if (line > kMaxChunkHeader) return ChunkMeta::kLineTooLong;
  if (eol == std::string_view::npos) return ChunkMeta::kFits;
  // The last chunk has the size 0, however padded; its trailer follows.
  const std::string_view size = in.substr(start, eol - start);
  const size_t digits =
      std::min(size.find_first_not_of("0123456789abcdefABCDEF"), size.size());
  if (digits == 0 ||
      size.substr(0, digits).find_first_not_of('0') != std::string_view::npos) {
    return ChunkMeta::kFits;
  }
  const size_t trailer = eol + 2;
  size_t end = std::string_view::npos;
  if (in.substr(trailer).starts_with("\r\n")) {
    end = trailer;  // no trailer fields
  } else if (size_t blank = in.find("\r\n\r\n", trailer);
             blank != std::string_view::npos) {
    end = blank + 2;
  }
  const size_t fields =
      (end == std::string_view::npos ? in.size() : end) - trailer;
  return fields > trailer_room ? ChunkMeta::kTrailerTooLarge : ChunkMeta::kFits;
}

// Header fields held in the parser itself, before any come from the heap.
constexpr size_t kFieldsInPlace = 2048;

// Freed parsers kept per thread for the next requests; none under
// AddressSanitizer, so that it still sees a parser used after its request.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSpareParsers = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kSpareParsers = 0;
#else
constexpr size_t kSpareParsers = 32;
#endif
#else
constexpr size_t kSpareParsers = 32;
#endif

// Beast's parser with a message of our own: header fields are kept, trailer
// fields only counted (Beast's own parser would keep them, and throws on a
// field value over 64 KiB); a chunked body grows within the budget.
class RequestReader::Parser final : public http::basic_parser<true> {
 public:
  // A parser comes and goes with every request, and is larger than what
  // malloc serves from its per-thread cache without a lock: each thread
  // keeps a few freed ones for its next requests.
  static void* operator new(size_t size) {
    if (size == sizeof(Parser) && !spares_gone_ && !spares_.blocks.empty()) {
      void* p = spares_.blocks.back();
      spares_.blocks.pop_back();
      return p;
    }
    return ::operator new(size);
  }
  static void operator delete(void* p, size_t size) {
    if (size == sizeof(Parser) && !spares_gone_ &&
        spares_.blocks.size() < kSpareParsers) {
      spares_.blocks.push_back(p);
      return;
    }
    ::operator delete(p);
  }

  Parser(size_t max_body, MemoryBudget* budget)
      : message(Request::header_type(
            std::pmr::polymorphic_allocator<char>(&fields_memory))),
        max_body_(max_body),
        budget_(budget) {
    header_limit(static_cast<uint32_t>(kMaxHeader + kMaxAuthorization));
    body_limit(max_body);
    eager(false);  // one element a put(), so each chunk is checked first
  }

  // The memory of the message's header fields, declared before the
  // message: a usual header fits in place; a larger one takes more from the
  // heap, all freed together with the parser.
  alignas(std::max_align_t) std::byte fields_space[kFieldsInPlace];
  std::pmr::monotonic_buffer_resource fields_memory{
      fields_space, sizeof fields_space, std::pmr::new_delete_resource()};
  Request message;
  size_t taken = 0;                // bytes taken from the budget
  size_t trailer_room = 0;         // what the header left of kMaxHeader
  size_t authorization_bytes = 0;  // of the header's Authorization fields
  bool at_chunk_start = true;      // the next bytes start a chunk
  bool over_budget = false;
  bool trailer_too_large = false;

 private:
  void on_request_impl(http::verb method, beast::string_view method_string,
                       beast::string_view target, int version,
                       beast::error_code& ec) override {
    message.target(target);
    if (method != http::verb::unknown) {
      message.method(method);
    } else {
      message.method_string(method_string);
    }
    message.version(static_cast<unsigned>(version));
    ec = {};
  }

  void on_response_impl(int, beast::string_view, int,
                        beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request
  }

  void on_field_impl(http::field name, beast::string_view name_string,
                     beast::string_view value, beast::error_code& ec) override {
    ec = {};
    if (!is_header_done()) {
      if (name == http::field::authorization)
        authorization_bytes += name_string.size() + value.size() + 4;
      message.insert(name, name_string, value);
      return;
    }
    trailer_bytes_ += name_string.size() + value.size() + 4;
    if (trailer_bytes_ > trailer_room) {
      trailer_too_large = true;
      ec = http::error::header_limit;
    }
  }

  void on_header_impl(beast::error_code& ec) override { ec = {}; }

  void on_body_init_impl(const boost::optional<uint64_t>& length,
                         beast::error_code& ec) override {
    ec = {};
    // The length is within the body limit, and taken from the budget.
    if (length) message.body().reserve(static_cast<size_t>(*length));
  }

  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    message.body().append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(uint64_t size, beast::string_view,
                            beast::error_code& ec) override {
    ec = {};
    if (size == 0) return;
    at_chunk_start = false;
    std::string& body = message.body();
    // Within the body limit: the parser counted the size against it.
    const size_t need = body.size() + static_cast<size_t>(size);
    if (need <= body.capacity()) return;
    const size_t room =
        std::max(need, std::min(2 * body.capacity(), max_body_));
    if (room > taken) {
      if (!budget_->take(room - taken, room)) {
        over_budget = true;
        ec = http::error::body_limit;
        return;
      }
      taken = room;
    }
    body.reserve(room);
  }

  size_t on_chunk_body_impl(uint64_t remain, beast::string_view body,
                            beast::error_code& ec) override {
    ec = {};
    message.body().append(body.data(), body.size());
    if (remain == body.size()) at_chunk_start = true;
    return body.size();
  }

  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  struct Spares {
    Spares() { blocks.reserve(kSpareParsers); }
    ~Spares() {
      spares_gone_ = true;  // a parser freed later in this thread's exit
      for (void* p : blocks) ::operator delete(p);
    }
    std::vector<void*> blocks;
  };
  static thread_local Spares spares_;
  static thread_local bool spares_gone_;

  const size_t max_body_;
  MemoryBudget* const budget_;
  size_t trailer_bytes_ = 0;
};

thread_local RequestReader::Parser::Spares RequestReader::Parser::spares_;
thread_local bool RequestReader::Parser::spares_gone_ = false;

RequestReader::RequestReader(size_t max_body, MemoryBudget* budget)
    : budget_(budget),
      max_body_(max_body),
      parser_(std::make_unique<Parser>(max_body, budget)) {}

RequestReader::~RequestReader() { budget_->give(parser_->taken); }

const Request& RequestReader::request() const { return parser_->message; }

Request& RequestReader::request() { return parser_->message; }

bool RequestReader::chunked() const { return parser_->chunked(); }

std::optional<uint64_t> RequestReader::contentLength() const {
  if (boost::optional<uint64_t> n = parser_->content_length()) return *n;
  return std::nullopt;
}

bool RequestReader::keepAlive() const { return parser_->keep_alive(); }

size_t RequestReader::declaredBody() const {
  if (!parser_->is_header_done()) return refused_length_;
  return static_cast<size_t>(contentLength().value_or(0));
}

size_t RequestReader::bodyCharge() const { return parser_->taken; }

void RequestReader::dropBody() { std::string().swap(parser_->message.body()); }

RequestReader::Step RequestReader::refuse(HttpAnswer answer) {
  refusal_ = std::move(answer);
  return Step::kRefused;
}

RequestReader::Step RequestReader::refuseParse(beast::error_code ec) {
  if (parser_->over_budget) return refuse(busy());
  if (parser_->trailer_too_large || ec == http::error::header_limit) {
    return refuse(headerTooLarge());
  }
  if (ec == http::error::body_limit) return refuse(tooLarge());
  return refuse(closing(400, "400 Bad Request\n"));
}

// Only a body framed one way is read: by its Content-Length, or as chunked
// alone on HTTP/1.1. A proxy in front may have framed it otherwise.
RequestReader::Step RequestReader::checkFraming() {
  const Request& m = parser_->message;
  std::vector<std::string_view> codings;
  for (auto [it, end] = m.equal_range(http::field::transfer_encoding);
       it != end; ++it) {
    codings.emplace_back(it->value().data(), it->value().size());
  }
  if (codings.empty()) return Step::kHeader;
  const unsigned status = transferEncodingStatus(codings);
  if (status == 501) {
    return refuse(framingError(
        501, "Not Implemented: chunked is the only transfer coding accepted"));
  }
  if (status != 0 || m.version() < 11 ||
      m.find(http::field::content_length) != m.end()) {
    return refuse(framingError(
        400, "Bad Request: conflicting or unsupported message framing"));
  }
  return Step::kHeader;
}

bool RequestReader::startBody() {
  const std::optional<uint64_t> length = contentLength();
  if (!length || *length == 0) return true;
  if (*length > max_body_) {
    refuse(tooLarge());
    return false;
  }
  const size_t n = static_cast<size_t>(*length);
  // A large body alone in the budget is always let in.
  const size_t cost =
      n >= kLargeMessage
          ? std::min(kLargeBodyCost * n, std::max(n, budget_->largeLimit()))
          : n;
  if (!budget_->take(cost, n)) {
    refuse(busy());
    return false;
  }
  parser_->taken = cost;
  return true;
}

RequestReader::Step RequestReader::put(std::string_view in, size_t* used,
                                       bool* progress) {
  beast::error_code ec;
  *used = 0;
  *progress = false;
  try {
    *used = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::length_error& e) {
    // A field too large for Beast's fields, which the limits should have
    // kept out.
    logLine(std::string("HTTP: a request could not be read (") + e.what() +
            "); answered 431");
    return refuse(headerTooLarge());
  } catch (const std::bad_alloc&) {
    logLine("HTTP: out of memory while reading a request; answered 503");
    return refuse(busy());
  } catch (const std::exception& e) {
    logLine(std::string("HTTP: a request could not be read (") + e.what() +
            "); answered 400");
    return refuse(closing(400, "400 Bad Request\n"));
  }
  if (ec == http::error::need_more) return Step::kMore;
  if (ec) return refuseParse(ec);
  *progress = *used > 0 || parser_->is_done();
  return Step::kMore;
}

RequestReader::Step RequestReader::read(std::string_view in, size_t* used) {
  *used = 0;
  for (;;) {
    if (header_given_ && parser_->is_done()) return Step::kDone;
    const std::string_view rest = in.substr(*used);
    if (header_given_ && parser_->chunked() && parser_->at_chunk_start) {
      switch (checkChunkMeta(rest, parser_->trailer_room)) {
        case ChunkMeta::kLineTooLong:
          return refuse(
              closing(400, "400 Bad Request: a chunk's line is over " +
                               std::to_string(kMaxChunkHeader) + " bytes\n"));
        case ChunkMeta::kTrailerTooLarge:
          return refuse(headerTooLarge());
        case ChunkMeta::kFits:
          break;
      }
    }
    if (rest.empty()) return Step::kMore;
    // A client may end its previous request with one line break too many.
    if (!header_given_ && !blank_line_seen_ && !parser_->got_some()) {
      if (rest == "\r") return Step::kMore;
      if (rest.starts_with("\r\n")) {
        blank_line_seen_ = true;
        *used += 2;
        continue;
      }
    }
    size_t n = 0;
    bool progress = false;
    if (Step s = put(rest, &n, &progress); s == Step::kRefused) {
      // A length over the limit is refused before the header is whole:
      // what it declared is read from the header's text.
      if (!header_given_) refused_length_ = declaredIn(rest);
      return s;
    }
    *used += n;
    if (!header_given_ && parser_->is_header_done()) {
      header_given_ = true;
      // The header is taken whole by the put that completes it.
      const size_t auth = parser_->authorization_bytes;
      const size_t rest_of_header = n - std::min(auth, n);
      if (rest_of_header > kMaxHeader || auth > kMaxAuthorization)
        return refuse(headerTooLarge());
      parser_->trailer_room = kMaxHeader - rest_of_header;
      return checkFraming();
    }
    if (header_given_) {
      body_wire_ += n;
      body_bytes_ = parser_->message.body().size();
      // Chunk lines count against the body limit with the data they frame.
      if (parser_->chunked() && body_wire_ > max_body_) {
        return refuse(tooLarge());
      }
    }
    if (!progress) return Step::kMore;
  }
}

}  // namespace halvoro::mcp
