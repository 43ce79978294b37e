/*
 * Converts a span's trace context to and from its header text. Parsing trims the text, checks
 * length and dashes, decodes the hex fields at fixed offsets and refuses all-zero ids; the
 * tracestate is judged apart, and a bad one does not refuse the rest. Formatting writes the ids
 * and flags back through AppendHex(). Nothing is kept between calls.
 */
#include "cmd/mcp/trace/context.h"

#include <algorithm>

#include "cmd/mcp/trace/list_text.h"

namespace halvoro::mcp::trace {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

// Reads 2 * size hex digits of `text` into `bytes`.
bool readHex(std::string_view text, uint8_t* bytes, size_t size) {
  // Checked first because the loop indexes `text` by `size` alone. A bad digit can leave `bytes`
  // partly written, so they count only when this returns true.
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "4b" gives 4 << 4 | 11 = 75.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

using internal::TrimBlanks;

bool allZero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// A tracestate worth passing on: short, printable, at most 32 members of
// the form key=value (empty members between commas are allowed).
bool usableTracestate(std::string_view s) {
  if (s.size() > 512) return false;
  int members = 0;
  return internal::ForEachMember(s, [&](std::string_view member) {
    const size_t eq = member.find('=');
    // Refuses an empty key, a missing "=" and an empty value. The count comes last, so only
    // well-formed members add to it and the 33rd is refused.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == member.size() ||
        ++members > 32) {
      return false;
    }
    for (char c : member) {
      if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
  });
}

}  // namespace

std::optional<SpanContext> ParseTraceparent(std::string_view traceparent,
                                            std::string_view tracestate) {
  const std::string_view tp = TrimBlanks(traceparent);
  // version "-" trace-id "-" parent-id "-" flags: 2+1+32+1+16+1+2.
  constexpr size_t kLength = 55;
  uint8_t version = 0;
  if (tp.size() < kLength || !readHex(tp.substr(0, 2), &version, 1) ||
      version == 0xff) {
    return std::nullopt;
  }
  // A later version may add fields after a dash; version 00 may not.
  if (version == 0 ? tp.size() != kLength
                   : tp.size() > kLength && tp[kLength] != '-') {
    return std::nullopt;
  }
  // The length check above keeps these offsets in range: ids start at 3 and 36, flags at 53.
  if (tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  SpanContext ctx;
  if (!readHex(tp.substr(3, 32), ctx.trace_id.data(), ctx.trace_id.size()) ||
      !readHex(tp.substr(36, 16), ctx.span_id.data(), ctx.span_id.size()) ||
      !readHex(tp.substr(53, 2), &ctx.flags, 1) ||
      allZero(ctx.trace_id.data(), ctx.trace_id.size()) ||
      allZero(ctx.span_id.data(), ctx.span_id.size())) {
    return std::nullopt;
  }
  const std::string_view ts = TrimBlanks(tracestate);
  if (usableTracestate(ts)) ctx.trace_state = std::string(ts);
  return ctx;
}

void AppendHex(const uint8_t* bytes, size_t size, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 15]);
  }
}

// Writes version 00 whatever version was parsed, as SpanContext keeps neither the version nor any
// later fields. The parts add up to 3 + 32 + 1 + 16 + 1 + 2 = 55 bytes.
std::string Traceparent(const SpanContext& context) {
  std::string out = "00-";
  out.reserve(55);
  AppendHex(context.trace_id.data(), context.trace_id.size(), &out);
  out.push_back('-');
  AppendHex(context.span_id.data(), context.span_id.size(), &out);
  out.push_back('-');
  AppendHex(&context.flags, 1, &out);
  return out;
}

}  // namespace halvoro::mcp::trace
