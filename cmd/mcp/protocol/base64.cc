/*
 * Decodes Base64 four characters at a time, turning each into six bits with base64Value() and
 * packing those into bytes. A short quantum is accepted only at the end and only when padding
 * completes it; other input is refused with a byte offset.
 */
#include "cmd/mcp/protocol/base64.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace halvoro::mcp {
namespace {

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

absl::StatusOr<std::string> decodeBase64(std::string_view in) {
  auto bad = [](size_t at) {
    return absl::InvalidArgumentError(
        absl::StrCat("illegal base64 data at input byte ", at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    int v[4];
    size_t have = 0;  // data characters in this quantum
    for (; have < 4 && i + have < in.size(); ++have) {
      const unsigned char c = static_cast<unsigned char>(in[i + have]);
      if (c == '=') break;
      v[have] = base64Value(c);
      if (v[have] < 0) return bad(i + have);
    }
    // One character holds six bits, less than a byte, so "Y===" fails at 1.
    if (have < 2) return bad(i + have);
    if (have < 4) {
      // Padding must fill the quantum exactly and end the input.
      if (i + 4 > in.size()) return bad(std::min(in.size(), i + have));
      for (size_t k = have; k < 4; ++k) {
        if (in[i + k] != '=') return bad(i + k);
      }
      if (i + 4 != in.size()) return bad(i + 4);
    }
    // For "YQ==" the values are 24 and 16: 24 << 2 is 96, 16 >> 4 is 1, together 97 or 'a'.
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (have > 2)
      out.push_back(static_cast<char>(((v[1] & 0xF) << 4) | (v[2] >> 2)));
    if (have > 3) out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
    i += 4;
  }
  return out;
}

}  // namespace halvoro::mcp
