#include "internal/jsonw/json_writer.h"

#include <charconv>
#include <cstring>

namespace halvoro::jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for bytes that the plain copy loop may pass through unchanged.
constexpr bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr bool hasZeroByte(uint64_t w) {
  return ((w - kOnes) & ~w & kHighBits) != 0;
}

constexpr bool hasByte(uint64_t w, unsigned char c) {
  return hasZeroByte(w ^ (kOnes * c));
}

// isPlain() for eight bytes at once.
constexpr bool allPlain(uint64_t w) {
  if ((w & kHighBits) != 0) return false;
  // With every high bit clear, this is exactly "some byte is below 0x20".
  if (((w - kOnes * 0x20) & ~w & kHighBits) != 0) return false;
  return !hasByte(w, '"') && !hasByte(w, '\\') && !hasByte(w, '<') &&
         !hasByte(w, '>') && !hasByte(w, '&');
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

namespace {

// Writes one escape sequence of the first level. Nested, each of its
// backslashes (and quotes) is escaped once more.
template <bool kNested>
void appendEscape(std::string_view seq, std::string* out) {
  if constexpr (!kNested) {
    out->append(seq);
  } else {
    for (char c : seq) {
      if (c == '\\' || c == '"') out->push_back('\\');
      out->push_back(c);
    }
  }
}

template <bool kNested>
void appendQuote(std::string* out) {
  out->append(kNested ? "\\\"" : "\"");
}

template <bool kNested, bool kQuoted = true>
void appendEscaped(std::string_view s, std::string* out) {
  // Room for the quotes and some escapes, so that a large text with a few
  // escapes is not copied again when its last bytes go in.
  out->reserve(out->size() + s.size() + s.size() / 8 + 16);
  if constexpr (kQuoted) appendQuote<kNested>(out);
  size_t i = 0;
  size_t run = 0;  // start of the pending run of plain bytes
  const auto flush = [&](size_t end) {
    out->append(s.data() + run, end - run);
  };
  // Long plain runs (Base64, most prose) are skipped a word at a time; the
  // eight bytes after a word that is not all plain go one by one, so text
  // dense with escapes does not pay for a failed word test at every byte.
  size_t bytewise_end = 0;
  while (i < s.size()) {
    if (i >= bytewise_end) {
      for (uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        if (!allPlain(w)) break;
      }
      bytewise_end = i + 8;
      if (i >= s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (isPlain(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        flush(i);
        appendEscape<kNested>("\\ufffd", out);
        run = ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);
        appendEscape<kNested>(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", out);
        i += 3;
        run = i;
        continue;
      }
      i += n;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        appendEscape<kNested>("\\\"", out);
        break;
      case '\\':
        appendEscape<kNested>("\\\\", out);
        break;
      case '\n':
        appendEscape<kNested>("\\n", out);
        break;
      case '\r':
        appendEscape<kNested>("\\r", out);
        break;
      case '\t':
        appendEscape<kNested>("\\t", out);
        break;
      case '\b':
        appendEscape<kNested>("\\b", out);
        break;
      case '\f':
        appendEscape<kNested>("\\f", out);
        break;
      default: {  // other control characters and < > &
        const char hex[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        appendEscape<kNested>(std::string_view(hex, sizeof hex), out);
      }
    }
    run = ++i;
  }
  flush(i);
  if constexpr (kQuoted) appendQuote<kNested>(out);
}

}  // namespace

void AppendString(std::string_view s, std::string* out) {
  appendEscaped<false>(s, out);
}

void AppendStringBody(std::string_view s, std::string* out) {
  appendEscaped<false, false>(s, out);
}

void AppendNestedString(std::string_view s, std::string* out) {
  appendEscaped<true>(s, out);
}

void AppendInt(int64_t v, std::string* out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

void AppendUint(uint64_t v, std::string* out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

}  // namespace halvoro::jsonw
