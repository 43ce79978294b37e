#include "internal/jsonw/number_text.h"

#include <charconv>
#include <string_view>

namespace halvoro::jsonw {
namespace {

// The magnitude bounds are powers of ten, and a power of ten is its own
// shortest text, so comparing the shortest digits' exponent with them
// decides exactly as comparing the value would, in its own type.
template <typename F>
void appendShortestOf(F v, const NumberForm& form, std::string* out) {
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, end - buf);  // [-]d[.ddd]e(+|-)dd[d]
  const size_t e = text.find('e');
  int exp10 = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1),
                  text.data() + text.size(), exp10);
  const bool zero = v == 0;
  if (!zero && (exp10 < form.plain_from || exp10 >= form.plain_below)) {
    if (form.short_negative_exponent && text.size() - e == 4 &&
        text[e + 1] == '-' && text[e + 2] == '0') {
      out->append(text.substr(0, e + 2));
      out->push_back(text[e + 3]);
    } else {
      out->append(text);
    }
    return;
  }
  if (text[0] == '-') {
    out->push_back('-');
    text.remove_prefix(1);
  }
  char digits[40];
  size_t n = 0;
  for (char c : text.substr(0, text.find('e'))) {
    if (c != '.') digits[n++] = c;
  }
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    out->append(digits, n);
    out->append(point - n, '0');
  } else {
    out->append(digits, point);
    out->push_back('.');
    out->append(digits + point, n - point);
  }
}

}  // namespace

void appendShortest(double v, const NumberForm& form, std::string* out) {
  appendShortestOf(v, form, out);
}

void appendShortest(float v, const NumberForm& form, std::string* out) {
  appendShortestOf(v, form, out);
}

}  // namespace halvoro::jsonw
