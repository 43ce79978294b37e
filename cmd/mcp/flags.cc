#include "cmd/mcp/flags.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/str_cat.h"

namespace halvoro::mcp {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  const bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// Printable in the quoting sense: not a control or format character, and
// not a separator other than the plain space. A close approximation that
// covers the ranges real texts use.
bool isPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void appendHex(uint32_t v, int digits, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      out.append("\\x");
      appendHex(static_cast<unsigned char>(s[i]), 2, &out);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (isPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out.append("\\x");
          appendHex(r, 2, &out);
        } else if (r < 0x10000) {
          out.append("\\u");
          appendHex(r, 4, &out);
        } else {
          out.append("\\U");
          appendHex(r, 8, &out);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool parseBool(std::string_view s, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *value = false;
    return true;
  }
  return false;
}

void FlagSet::defineString(std::string name, std::string def, std::string usage,
                           bool hide_default) {
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .def = def,
                    .value = def,
                    .is_bool = false,
                    .hide_default = hide_default});
}

void FlagSet::defineBool(std::string name, bool def, std::string usage) {
  const std::string text = def ? "true" : "false";
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .def = text,
                    .value = text,
                    .is_bool = true,
                    .hide_default = false});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const std::string& FlagSet::get(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.value;
  }
  static const std::string kEmpty;
  return kEmpty;
}

absl::Status FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return absl::OkStatus();  // a non-flag
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return absl::OkStatus();  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return absl::InvalidArgumentError("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        help_requested_ = true;
        return absl::OkStatus();
      }
      return absl::InvalidArgumentError(
          absl::StrCat("flag provided but not defined: -", std::string(name)));
    }
    if (flag->is_bool) {
      bool b = true;
      if (has_value && !parseBool(value, &b)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "invalid boolean value ", quote(value), " for -", flag->name, ": parse error"));
      }
      flag->value = b ? "true" : "false";
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return absl::InvalidArgumentError("flag needs an argument: -" + flag->name);
      }
      value = args[++i];
    }
    flag->value = std::string(value);
  }
  return absl::OkStatus();
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = absl::StrCat("Usage of ", program_, ":\n");
  for (const Flag* f : sorted) {
    absl::StrAppend(&out, "  -", f->name, f->is_bool ? "" : " string", "\n    \t", f->usage);
    const bool zero = f->is_bool ? f->def == "false" : f->def.empty();
    if (!zero && !f->hide_default) {
      absl::StrAppend(&out, " (default ", f->is_bool ? f->def : quote(f->def), ")");
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace halvoro::mcp
