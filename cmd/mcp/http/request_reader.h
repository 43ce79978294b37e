#ifndef HALVORO_CMD_MCP_HTTP_REQUEST_READER_H_
#define HALVORO_CMD_MCP_HTTP_REQUEST_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "boost/beast/http/basic_parser.hpp"
#include "cmd/mcp/http/endpoint.h"
#include "cmd/mcp/http/memory_budget.h"

namespace halvoro::mcp {

// The longest line that may start a chunk of a chunked body: its size, any
// zeros padding it and its extensions.
inline constexpr size_t kMaxChunkHeader = 4 << 10;
// An Authorization field may take this much beyond kMaxHeader, which the
// rest of the header keeps to: room for a bearer token of 16 KiB with its
// scheme.
inline constexpr size_t kMaxAuthorization = (16 << 10) + 64;
// A large body (kLargeMessage or more) takes this many times its length in
// the memory budget: at its peak its request holds the text, what the text
// was decoded into and what the tool made of it, before the answer.
inline constexpr size_t kLargeBodyCost = 3;

// How a request's Transfer-Encoding values frame its body: 0 when the one
// coding is "chunked"; 400 when "chunked" is missing, not last, repeated or
// the list is malformed, since the body's end cannot be known; 501 when
// other codings (which we do not decode) come before it.
unsigned transferEncodingStatus(const std::vector<std::string_view>& values);

// What the bytes waiting at the start of a chunk show, before they are
// parsed (an optional line break ends the chunk before).
enum class ChunkMeta {
  kFits,             // within the limits, complete or not
  kLineTooLong,      // the chunk's line passes kMaxChunkHeader
  kTrailerTooLarge,  // the last chunk's trailer fields pass `trailer_room`
};
ChunkMeta checkChunkMeta(std::string_view in, size_t trailer_room);

// Reads one request from the bytes a connection receives, holding every
// limit while it reads: the header (kMaxHeader, trailer fields included,
// and kMaxAuthorization for Authorization fields), after at most one empty
// line before it,
// its framing, each chunk's line, the body (the settings' largest, chunk
// lines counted in) and the shared budget. Parsing raises nothing: a
// failure of the parser, the allocator or a limit becomes a refusal, after
// which the connection must close. One request per reader; one thread.
class RequestReader {
 public:
  enum class Step {
    kMore,     // all bytes given were used or kept: read more
    kHeader,   // the header is complete and its framing sound
    kDone,     // the whole request is read
    kRefused,  // refusal() holds the answer
  };

  // `budget` must outlive the reader.
  RequestReader(size_t max_body, MemoryBudget* budget);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of `in`, the bytes received and not yet used, and
  // sets `*used` to how many it took from its front. Gives kHeader once,
  // when the header is complete; then startBody() before reading on.
  Step read(std::string_view in, size_t* used);

  // Takes the body's place in the budget: its declared length now (for a
  // large one, kLargeBodyCost times that), or for a chunked body its room
  // as it grows. False when the budget has no room
  // (refusal() is then a 503) or the body is too large (413).
  bool startBody();
  // The bytes of body the header declared (also one refused for its length
  // before it was whole); 0 for none or a chunked body.
  size_t declaredBody() const;
  // What the body holds in the budget.
  size_t bodyCharge() const;

  // The request; its body once read() gave kDone.
  const Request& request() const;
  Request& request();
  bool chunked() const;
  std::optional<uint64_t> contentLength() const;
  bool keepAlive() const;
  // The bytes of body received.
  size_t bodyBytes() const { return body_bytes_; }

  // The answer to a request that cannot be read; it closes the connection.
  HttpAnswer refusal() const { return refusal_; }

  // Frees the body once it is used; its place in the budget is kept until
  // the reader goes, since what was made of it lives until the answer.
  void dropBody();

 private:
  class Parser;

  Step refuse(HttpAnswer answer);
  Step refuseParse(boost::beast::error_code ec);
  Step checkFraming();
  // Parses one element from `in`; an exception becomes a refusal.
  Step put(std::string_view in, size_t* used, bool* progress);

  MemoryBudget* const budget_;
  const size_t max_body_;
  std::unique_ptr<Parser> parser_;
  size_t body_wire_ = 0;  // bytes of body read, chunk lines included
  size_t body_bytes_ = 0;
  HttpAnswer refusal_;
  bool header_given_ = false;
  bool blank_line_seen_ = false;  // the one empty line allowed before it
  // What a header refused before it was whole declared (see declaredBody()).
  size_t refused_length_ = 0;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_REQUEST_READER_H_
