#include "cmd/mcp/tools/value_text.h"

#include <cmath>
#include <vector>

#include "internal/jsonw/number_text.h"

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
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Exponent form below 1e-4 and from 1e+06 on, its exponent two digits at
  // least.
  static constexpr jsonw::NumberForm kForm = {.plain_from = -4,
                                              .plain_below = 6};
  jsonw::appendShortest(v, kForm, out);
}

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
    pending = &*top.next;
    ++top.next;
  }
}

}  // namespace halvoro::mcp
