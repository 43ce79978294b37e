/*
 * Builds the quoted form of a byte string in one pass from left to right. AppendQuoted sizes each
 * non-ASCII sequence with jsonw::Utf8SequenceLength, decodes it, and lets isPrintable choose
 * between copying the original bytes and appendEscaped. A byte that starts no valid sequence is
 * escaped alone, and the scan resumes at the very next byte.
 */
#include "internal/config/quote.h"

#include <cstdint>

#include "internal/jsonw/json_writer.h"

namespace halvoro::config {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point of the valid n-byte UTF-8 sequence at s[i].
char32_t decodeRune(std::string_view s, size_t i, size_t n) {
  // Indexed by sequence length; entry 0 goes unused because AppendQuoted handles length 0 before
  // decoding. For C3 A9, n is 2: C3 & 1F gives 3, then (3 << 6) | 29 gives E9, which is U+00E9.
  constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t r = static_cast<unsigned char>(s[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) {
    r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return r;
}

struct Range {
  char32_t lo, hi;
};

// Characters above ASCII that are shown escaped: C1 controls, spaces and
// separators other than U+0020, format characters, private use.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the last two of every plane
  for (const Range& range : kNonPrintable) {
    // The table must stay sorted and free of overlaps, since a gap before the next range ends the
    // search: U+00A1 lies past the first range and below U+00AD, so it is printable.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void appendHex(uint32_t v, int digits, std::string* out) {
  // Starts at the top digit, so leading zeros are kept: 7 in two digits gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(v >> shift) & 0xF]);
  }
}

void appendEscaped(char32_t r, std::string* out) {
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
  }
  if (r < 0x80) {
    out->append("\\x");
    appendHex(r, 2, out);
  } else if (r < 0x10000) {
    out->append("\\u");
    appendHex(r, 4, out);
  } else {
    out->append("\\U");
    appendHex(r, 8, out);
  }
}

}  // namespace

void AppendQuoted(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t n = 1;
    if (c >= 0x80) {
      n = jsonw::Utf8SequenceLength(s, i);
      if (n == 0) {
        out->append("\\x");
        appendHex(c, 2, out);
        ++i;
        continue;
      }
      r = decodeRune(s, i, n);
    }
    // Both characters are printable, so this test must come before isPrintable; otherwise a bare
    // quote would end the text early.
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out->append(s.data() + i, n);
    } else {
      appendEscaped(r, out);
    }
    i += n;
  }
  out->push_back('"');
}

}  // namespace halvoro::config
