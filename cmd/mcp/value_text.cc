/*
 * Writes a JSON value as compact text at the end of the caller's string. appendValueText walks
 * arrays and objects with its own stack and passes other values to appendScalar, which sends
 * numbers to appendNumberText. There the shortest digits come from the standard library, and the
 * code places the point or exponent itself.
 */
#include "cmd/mcp/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace halvoro::mcp {
namespace {

using nlohmann::json;

void appendScalar(const json& v, std::string* out) {
  switch (v.type()) {
    case json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers become doubles too, so beyond 2^53 digits can change: 9007199254740993 is written
      // as 9.007199254740992e+15.
      appendNumberText(v.get<double>(), out);
      break;
    case json::value_t::string:
      out->append(v.get_ref<const std::string&>());
      break;
    default:  // null, and the kinds a parsed value never holds
      out->append("<nil>");
      break;
  }
}

}  // namespace

void appendNumberText(double v, std::string* out) {
  // NaN and infinity must leave early, as their to_chars text has no exponent to split off below.
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits, as d.ddde±x.
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  // atoi accepts the sign and leading zeros, so "+06" gives 6.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out->push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }

  // 999999 has exponent 5 and stays plain; 1234567 has 6 and becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    int mag = std::abs(exp);
    if (mag < 10) out->push_back('0');
    out->append(std::to_string(mag));
  } else if (exp >= 0) {
    // For 1500 the digits are "15" and int_len is 4, so two zeros follow; 1234.5 is cut after four
    // digits.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out->append(digits);
      out->append(int_len - digits.size(), '0');
    } else {
      out->append(digits, 0, int_len);
      out->push_back('.');
      out->append(digits, int_len);
    }
  } else {
    out->append("0.");
    // 0.00025 has digits "25" and exponent -4, hence three zeros after the point.
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
  }
}

// An object with a = [1, 2] and b = null becomes "map[a:[1 2] b:<nil>]".
void appendValueText(const json& value, std::string* out) {
  // The arrays and objects being written, innermost last, each with the
  // member to write next. A caller's value may nest as deep as the line is
  // long, far beyond what recursion on the thread's stack could take.
  struct Open {
    const json* container;
    json::const_iterator next;
  };
  std::vector<Open> open;
  const json* pending = &value;
  while (true) {
    if (pending != nullptr) {
      if (pending->is_array() || pending->is_object()) {
        out->append(pending->is_object() ? "map[" : "[");
        open.push_back({pending, pending->cbegin()});
      } else {
        appendScalar(*pending, out);
      }
      pending = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out->push_back(']');
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out->push_back(' ');
    if (top.container->is_object()) {
      out->append(top.next.key());
      out->push_back(':');
    }
    // The member is only noted here and written on the next round, since opening it may grow the
    // vector and invalidate `top`. Moving `next` on first lets the container resume after that
    // member once it is closed.
    pending = &*top.next;
    ++top.next;
  }
}

}  // namespace halvoro::mcp
