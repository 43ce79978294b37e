/*
 * Checks how a request body is framed, how chunk lines and trailers are limited, how memory is
 * shared out and how the reader puts these together. The helpers are tested on literal inputs
 * first; the reader tests then send whole requests through readAll(), which plays the part of a
 * connection and turns the outcome into one number. Tables run the same bytes in reads of several
 * sizes, since a verdict must not depend on where a read ends. In each reader test the budget is
 * declared before the reader that borrows it, so the reader is destroyed first.
 */
#include "cmd/mcp/http/request_reader.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

using Step = RequestReader::Step;

TEST(TransferEncodingTest, OnlyChunkedAloneFramesABody) {
  struct Case {
    std::vector<std::string_view> values;
    unsigned status;
  };
  // A 501 needs a well-formed list that ends in its only "chunked". So "gzip" alone is 400, not
  // 501, because nothing marks the body's end, and "g@zip, chunked" is 400 because '@' cannot
  // stand in a coding's name.
  const Case cases[] = {
      {{"chunked"}, 0},
      {{"Chunked"}, 0},
      {{" chunked\t"}, 0},
      {{"chunked,"}, 0},  // empty list elements are no codings
      {{", chunked"}, 0},
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},  // two fields make one list
      {{"x-custom;q=1, chunked"}, 501},
      {{"chunked, identity"}, 400},
      {{"xchunked"}, 400},
      {{"gzip"}, 400},
      {{"chunked, chunked"}, 400},
      {{"chunked", "chunked"}, 400},
      {{""}, 400},
      {{"g@zip, chunked"}, 400},
      {{"chunked;ext"}, 400},
  };
  for (const Case& c : cases) {
    // Brackets keep one field apart from two in a failure: "[chunked, chunked]" against
    // "[chunked][chunked]".
    std::string shown;
    for (std::string_view v : c.values) shown += "[" + std::string(v) + "]";
    EXPECT_EQ(transferEncodingStatus(c.values), c.status) << shown;
  }
}

TEST(ChunkMetaTest, LinesAndTrailersAreHeldToTheirLimits) {
  // Both pass the limit of 4096 without a line break: 4 + 4096 = 4100 bytes here, 4097 + 1 = 4098
  // for the padded size.
  const std::string long_ext = "1;e=" + std::string(kMaxChunkHeader, 'x');
  const std::string padded = std::string(kMaxChunkHeader + 1, '0') + "1";
  struct Case {
    std::string name;
    std::string in;
    size_t trailer_room;
    ChunkMeta want;
  };
  // Trailer room counts the bytes after the last chunk's line: "A: b\r\n\r\n" is 4 + 2 + 2 = 8 and
  // just fits in 8, while a bare closing line break fits even in 0. The size decides whether a
  // trailer follows at all: "0000" is still the last chunk, but "10" is hexadecimal 16, so what
  // comes after it is data and no trailer limit applies.
  const Case cases[] = {
      {"a chunk", "5\r\nhello", 100, ChunkMeta::kFits},
      {"the end of the one before", "\r\n5;a=b\r\n", 100, ChunkMeta::kFits},
      {"an unfinished line", "5;a=b", 100, ChunkMeta::kFits},
      {"an extension over the limit", long_ext + "\r\n", 100,
       ChunkMeta::kLineTooLong},
      {"an unfinished extension over the limit", long_ext, 100,
       ChunkMeta::kLineTooLong},
      {"a size padded over the limit", padded, 100, ChunkMeta::kLineTooLong},
      {"the last chunk", "0\r\n\r\n", 0, ChunkMeta::kFits},
      {"a padded last chunk", "\r\n0000\r\n\r\n", 0, ChunkMeta::kFits},
      {"a trailer that fits", "0\r\nA: b\r\n\r\n", 8, ChunkMeta::kFits},
      {"a trailer too large", "0\r\nA: bc\r\n\r\n", 6,
       ChunkMeta::kTrailerTooLarge},
      {"an unfinished trailer too large", "0\r\nA: " + std::string(100, 'a'),
       50, ChunkMeta::kTrailerTooLarge},
      {"not the last chunk", "10\r\nA: " + std::string(100, 'a'), 0,
       ChunkMeta::kFits},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkChunkMeta(c.in, c.trailer_room), c.want) << c.name;
  }
}

TEST(MemoryBudgetTest, TakesOnlyWhatFits) {
  MemoryBudget budget(100, 0);
  EXPECT_TRUE(budget.take(60, 60));
  EXPECT_FALSE(budget.take(41, 41));
  EXPECT_TRUE(budget.take(40, 40));
  EXPECT_FALSE(budget.take(1, 1));
  budget.give(60);
  EXPECT_EQ(budget.used(), 40u);
  // Added to the 40 in use, the largest size_t would wrap round to 39 and seem to fit in 100, so
  // the check must hold without that sum. A refused take leaves the count as it was.
  EXPECT_FALSE(budget.take(size_t(-1), 1));
  EXPECT_EQ(budget.used(), 40u);
}

TEST(MemoryBudgetTest, LargeBodiesLeaveTheSmallRequestsTheirShare) {
  const size_t large = kSmallBody + 1;
  // Of ten units three are kept back, so large bodies may fill only seven: the second large take
  // would make eight. The second argument, the body's length, tells which limit applies to the
  // amount in the first.
  MemoryBudget budget(10 * large, 3 * large);
  EXPECT_TRUE(budget.take(7 * large, large));
  EXPECT_FALSE(budget.take(large, large));
  // Small bodies may use the share kept for them, to the last byte.
  EXPECT_TRUE(budget.take(3 * large, kSmallBody));
  EXPECT_FALSE(budget.take(1, 1));
  // What is already held is counted even past the limit, and refuses
  // bodies until it is given back.
  budget.charge(100);
  EXPECT_EQ(budget.used(), 10 * large + 100);
  budget.give(3 * large + 100);
  EXPECT_TRUE(budget.take(10, 10));
  {
    MemoryCharge charge(&budget);
    charge.set(500);
    // Setting a charge replaces its earlier amount, so 200 is held and not 700; the end of the
    // scope gives it back.
    charge.set(200);
    EXPECT_EQ(budget.used(), 7 * large + 10 + 200);
  }
  EXPECT_EQ(budget.used(), 7 * large + 10);

  // The share is an eighth of the budget in the first two cases: 8 MiB of 64, 768 KiB of 6 MiB.
  // With 5 MiB for both arguments an eighth would leave 4.375 MiB, less than the second argument,
  // and the share is 0.
  EXPECT_EQ(MemoryBudget::reservedShare(64 << 20, 5 << 20), size_t{8} << 20);
  EXPECT_EQ(MemoryBudget::reservedShare(6 << 20, 5 << 20), size_t{6} << 17);
  EXPECT_EQ(MemoryBudget::reservedShare(5 << 20, 5 << 20), 0u);
}

// Feeds `bytes` in pieces of `step` bytes, as reads would bring them, until
// the reader is done or refuses; the status of the refusal, or 0.
unsigned readAll(RequestReader& reader, std::string_view bytes, size_t step,
                 std::string* body = nullptr) {
  // Holds what was received but not yet used. The reader may leave the start of an unfinished
  // element here, so only the used bytes are erased and the next piece is appended behind the
  // rest.
  std::string buffered;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    Step s = reader.read(buffered, &used);
    buffered.erase(0, used);
    if (s == Step::kRefused) return reader.refusal().status;
    if (s == Step::kDone) {
      if (body) *body = reader.request().body();
      return 0;
    }
    if (s == Step::kHeader) {
      if (!reader.startBody()) return reader.refusal().status;
      // Reads again before feeding more, since the body, or all of it, may already be buffered
      // behind the header.
      continue;
    }
    // 1 is no HTTP status, so a reader that waits for bytes that never come fails the comparison
    // instead of looping forever.
    if (fed == bytes.size()) return 1;  // wants more than there is
    const size_t n = std::min(step, bytes.size() - fed);
    buffered.append(bytes.substr(fed, n));
    fed += n;
  }
}

std::string chunkedPost(std::string_view chunks) {
  return "POST /mcp HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(chunks);
}

TEST(RequestReaderTest, RefusesWhatPassesALimitWhateverTheReads) {
  const std::string big_trailer = chunkedPost(
      "2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n");
  const std::string small_trailer = chunkedPost(
      "2\r\n{}\r\n0\r\nX-T: " + std::string(20000, 'a') + "\r\n\r\n");
  const std::string long_extension =
      chunkedPost("2;e=" + std::string(100000, 'e') + "\r\n{}\r\n0\r\n\r\n");
  const std::string padded_size =
      chunkedPost(std::string(10000, '0') + "2\r\n{}\r\n0\r\n\r\n");
  // 600 one-byte chunks: 600 bytes of data in 3600 bytes of body.
  std::string tiny;
  for (int i = 0; i < 600; ++i) tiny += "1\r\nx\r\n";
  // The limit of 1000 used below lies between the two sums: counting data alone would let this
  // body through.
  const std::string many_chunks = chunkedPost(tiny + "0\r\n\r\n");
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"a trailer field of 70000 bytes", big_trailer, 431},
      {"a trailer of 20000 bytes", small_trailer, 431},
      {"a chunk extension of 100000 bytes", long_extension, 400},
      {"a chunk size padded with 10000 zeros", padded_size, 400},
      {"chunk lines counted against the body limit", many_chunks, 413},
      {"chunked, then more", chunkedPost("0\r\n\r\n"), 0},
      {"a trailer that fits", chunkedPost("2\r\n{}\r\n0\r\nA: b\r\n\r\n"), 0},
  };
  for (const Case& c : cases) {
    // The first size brings each request in one read; 7 bytes cut through chunk lines, line breaks
    // and field names, so a limit must also catch an element that is still incomplete.
    for (size_t step : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
      MemoryBudget budget(1 << 20, 0);
      RequestReader reader(1000, &budget);
      EXPECT_EQ(readAll(reader, c.bytes, step), c.status);
      if (c.status != 0) {
        EXPECT_TRUE(reader.refusal().close);
      }
    }
  }
}

TEST(RequestReaderTest, HeaderLimits) {
  const std::string token(16 << 10, 't');
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  // The Authorization line with the 16 KiB token takes 22 + 16384 + 2 = 16408 bytes, within
  // kMaxAuthorization (16448); 100 more bytes pass it. The 7000 bytes of padding beside the token
  // show that the two allowances are separate, and the 8200 that a short token lends nothing to
  // the other fields.
  const Case cases[] = {
      {"one empty line before the request",
       "\r\nPOST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 0},
      {"two empty lines before the request",
       "\r\n\r\nPOST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a bearer token of 16 KiB",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nX-Pad: " +
           std::string(7000, 'p') + "\r\nContent-Length: 2\r\n\r\n{}",
       0},
      {"a bearer token past 16 KiB",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + token +
           std::string(100, 't') + "\r\nContent-Length: 2\r\n\r\n{}",
       431},
      {"the rest of the header past 8 KiB beside a token",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer t\r\nX-Pad: " +
           std::string(8200, 'p') + "\r\nContent-Length: 2\r\n\r\n{}",
       431},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1} << 20, size_t{1}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
      MemoryBudget budget(1 << 20, 0);
      RequestReader reader(1000, &budget);
      std::string body;
      EXPECT_EQ(readAll(reader, c.bytes, step, &body), c.status);
      if (c.status == 0) {
        EXPECT_EQ(body, "{}");
      }
    }
  }
}

// A length over the limit is refused on the header, which still tells
// how much the client will send (so that it can be taken unread).
TEST(RequestReaderTest, ARefusedLengthIsStillDeclared) {
  MemoryBudget budget(1 << 20, 0);
  RequestReader reader(1000, &budget);
  EXPECT_EQ(readAll(reader,
                    "POST /mcp HTTP/1.1\r\nHost: h\r\ncontent-LENGTH:  5000"
                    "\r\n\r\n{",
                    1 << 20),
            413u);
  // The field's mixed case and its extra blank must not hide the length.
  EXPECT_EQ(reader.declaredBody(), 5000u);
}

TEST(RequestReaderTest, FramingIsCheckedOnTheHeader) {
  struct Case {
    std::string name;
    std::string header;
    unsigned status;
  };
  // The bytes sent after these headers are a valid empty chunked body, so a refusal can come only
  // from the framing fields.
  const Case cases[] = {
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"a length beside", "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(1 << 20, 0);
    RequestReader reader(1000, &budget);
    const std::string bytes =
        "POST /mcp HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n0\r\n\r\n";
    EXPECT_EQ(readAll(reader, bytes, bytes.size()), c.status);
    EXPECT_TRUE(reader.refusal().close);
  }
  // HTTP/1.0 has no chunked coding.
  MemoryBudget budget(1 << 20, 0);
  RequestReader reader(1000, &budget);
  EXPECT_EQ(readAll(reader,
                    "POST /mcp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\n",
                    100),
            400u);
}

TEST(RequestReaderTest, BodiesTakeTheirPlaceInTheBudgetUntilTheReaderGoes) {
  MemoryBudget budget(1000, 0);
  const std::string declared =
      "POST /mcp HTTP/1.1\r\nContent-Length: 600\r\n\r\n" +
      std::string(600, 'a');
  {
    RequestReader first(1000, &budget);
    std::string body;
    EXPECT_EQ(readAll(first, declared, 100, &body), 0u);
    EXPECT_EQ(body, std::string(600, 'a'));
    // Charged once, at its declared length: 600 bytes is too small for kLargeBodyCost to apply.
    EXPECT_EQ(budget.used(), 600u);
    first.dropBody();
    EXPECT_EQ(budget.used(), 600u);

    // A second declared body does not fit beside it: refused unread.
    RequestReader second(1000, &budget);
    // 600 + 600 passes the budget of 1000, though each body is within the reader's own limit;
    // hence 503 and not 413.
    EXPECT_EQ(readAll(second, declared, 100), 503u);
    EXPECT_EQ(second.refusal().close, true);
    // Nor does a chunked one once it grows past the room left.
    RequestReader third(1000, &budget);
    // 1f4 is hexadecimal 500, and 600 + 500 is again too much.
    EXPECT_EQ(readAll(third,
                      chunkedPost("1f4\r\n" + std::string(500, 'b') +
                                  "\r\n0\r\n\r\n"),
                      64),
              503u);
    // One that fits is read.
    RequestReader fourth(1000, &budget);
    EXPECT_EQ(readAll(fourth, chunkedPost("2\r\n{}\r\n0\r\n\r\n"), 5, &body),
              0u);
    EXPECT_EQ(body, "{}");
  }
  // Refused readers, too, must leave nothing charged behind.
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace halvoro::mcp
