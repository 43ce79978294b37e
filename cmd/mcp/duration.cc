/*
 * Converts between duration texts and nanoseconds. Parsing adds up number and unit pairs in
 * unsigned arithmetic, with range checks before the result becomes signed. Formatting splits the
 * magnitude into hours, minutes and seconds, or picks one smaller unit below a second. Both set
 * the sign aside first and work on the magnitude.
 */
#include "cmd/mcp/duration.h"

#include <cstdint>
#include <limits>

namespace halvoro::mcp {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Microseconds have three spellings, since two different Unicode characters look like the same mu;
// formatDuration() writes the micro sign.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // µs, micro sign
    {"\xCE\xBCs", 1000},  // μs, Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

// Appends the whole part, then the fraction without trailing zeros, of
// `v` / `scale`.
void appendScaled(uint64_t v, uint64_t scale, std::string* out) {
  *out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits;
  // Takes one digit per power of ten, so leading zeros survive. For 1500000000 at scale 1000000000
  // the digits are 500000000, trimmed to ".5".
  for (uint64_t s = scale / 10; s > 0; s /= 10) {
    digits.push_back(static_cast<char>('0' + frac / s));
    frac %= s;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  *out += "." + digits;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so a wrapped value is never taken for a small one. The flag is
      // acted on once the unit has been read.
      if (whole > kMax / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const size_t whole_digits = i;
    uint64_t frac = 0, frac_scale = 1;
    size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9';
           ++i, ++frac_digits) {
        // Keeps 18 fraction digits, which fit in 64 bits; further digits are read but do not
        // count.
        if (frac_scale < 1000000000000000000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
      }
    }
    if (whole_digits == 0 && frac_digits == 0) return std::nullopt;
    s.remove_prefix(i);
    size_t unit_len = 0;
    // The unit runs up to the next digit or dot, so "1h30m" splits into "1h" and "30m", and "5" is
    // left with an empty unit that matches nothing.
    while (unit_len < s.size() && s[unit_len] != '.' &&
           (s[unit_len] < '0' || s[unit_len] > '9'))
      ++unit_len;
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == s.substr(0, unit_len)) unit = &u;
    }
    if (unit == nullptr || overflow) return std::nullopt;
    s.remove_prefix(unit_len);
    if (whole > kMax / unit->nanos) return std::nullopt;
    uint64_t v = whole * unit->nanos;
    // The fraction, in long double: exact enough for any unit here.
    v += static_cast<uint64_t>(static_cast<long double>(frac) * unit->nanos /
                               frac_scale);
    total += v;
    // Both tests are needed: the sum can only wrap when v itself exceeds kMax.
    if (v > kMax || total > kMax) return std::nullopt;
  }
  const int64_t n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -n : n);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out = "-";
    // Negated as unsigned, because the most negative int64_t has no positive counterpart.
    u = 0 - u;
  }
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    // Below a second: the largest unit that keeps a whole part.
    if (u < 1000) {
      appendScaled(u, 1, &out);
      return out + "ns";
    }
    if (u < 1000000) {
      appendScaled(u, 1000, &out);
      return out + "\xC2\xB5s";
    }
    appendScaled(u, 1000000, &out);
    return out + "ms";
  }
  const uint64_t hours = u / (3600 * kSecond);
  u %= 3600 * kSecond;
  const uint64_t minutes = u / (60 * kSecond);
  u %= 60 * kSecond;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are shown, minutes are too, even at zero: one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendScaled(u, kSecond, &out);
  return out + "s";
}

}  // namespace halvoro::mcp
