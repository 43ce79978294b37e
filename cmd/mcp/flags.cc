/*
 * Keeps the program's flags as texts in a list and fills them from the command line. Each define
 * call adds an entry whose value starts as its default, parse() overwrites values in place, and
 * the getters look entries up by name, converting the text anew on each call. All flags must
 * therefore be defined before parse(), which treats an unknown name as an error.
 */
#include "cmd/mcp/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "cmd/mcp/duration.h"
#include "internal/config/parse_bool.h"
#include "internal/config/quote.h"

namespace halvoro::mcp {
void FlagSet::defineString(std::string name, const std::string& def,
                           std::string usage, bool hide_default) {
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .def = def,
                    .value = def,
                    .hide_default = hide_default});
}

void FlagSet::defineBool(std::string name, bool def, std::string usage) {
  const std::string text = def ? "true" : "false";
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .def = text,
                    .value = text,
                    .is_bool = true});
}

void FlagSet::defineDuration(std::string name, std::chrono::nanoseconds def,
                             std::string usage) {
  // Stored in formatDuration()'s form, which usage() relies on when it compares the default with
  // "0s".
  const std::string text = formatDuration(def);
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .def = text,
                    .value = text,
                    .is_duration = true});
}

void FlagSet::defineCount(std::string name, uint64_t def, std::string usage) {
  const std::string text = std::to_string(def);
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .def = text,
                    .value = text,
                    .is_count = true});
}

uint64_t FlagSet::getCount(std::string_view name) const {
  uint64_t n = 0;
  return absl::SimpleAtoi(get(name), &n) ? n : 0;
}

std::chrono::nanoseconds FlagSet::getDuration(std::string_view name) const {
  // An undefined name gives an empty text, which does not parse, so the result is zero.
  return parseDuration(get(name)).value_or(std::chrono::nanoseconds(0));
}

// The pointer leads into flags_, so a later define call, which may move the entries, can leave it
// dangling.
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
  // The function returns a reference, so the fallback for an undefined name must outlive the call.
  static const std::string kEmpty;
  return kEmpty;
}

bool FlagSet::given(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.given;
  }
  return false;
}

// Works from left to right and writes each value as it goes: the last of several wins, and an
// error leaves the flags before it already set.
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
    // Only the first '=' separates, so "-agent-id=a=b" gives the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Help is looked at only after the lookup fails, so a program may define its own "h" or
      // "help" flag. The value is already cut off, and "-help=1" asks for help too.
      if (name == "help" || name == "h") {
        help_requested_ = true;
        return absl::OkStatus();
      }
      return absl::InvalidArgumentError(
          absl::StrCat("flag provided but not defined: -", std::string(name)));
    }
    // A bool flag takes a value only after '='. In "-insecure true" the second word is left alone
    // and ends the parsing as a non-flag.
    if (flag->is_bool) {
      bool b = true;
      if (has_value && !config::ParseBool(value, &b)) {
        return absl::InvalidArgumentError(
            absl::StrCat("invalid boolean value ", config::Quote(value),
                         " for -", flag->name, ": parse error"));
      }
      flag->value = b ? "true" : "false";
      flag->given = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return absl::InvalidArgumentError("flag needs an argument: -" +
                                          flag->name);
      }
      // The next argument is taken whatever it looks like, even "-insecure"; advancing i keeps the
      // loop from reading it again as a flag.
      value = args[++i];
    }
    if (flag->is_duration) {
      std::optional<std::chrono::nanoseconds> d = parseDuration(value);
      // parseDuration() accepts a sign, so "-5s" has to be refused here.
      if (!d || d->count() < 0) {
        return absl::InvalidArgumentError(
            absl::StrCat("invalid value ", config::Quote(value), " for flag -",
                         flag->name, ": parse error"));
      }
    }
    uint64_t count = 0;
    if (flag->is_count &&
        (value.empty() ||
         std::from_chars(value.data(), value.data() + value.size(), count)
                 .ptr != value.data() + value.size())) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid value ", config::Quote(value), " for flag -",
                       flag->name, ": parse error"));
    }
    flag->value = std::string(value);
    flag->given = true;
  }
  return absl::OkStatus();
}

std::string FlagSet::usage() const {
  // Sorts pointers, leaving the flags in the order they were defined.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = absl::StrCat("Usage of ", program_, ":\n");
  for (const Flag* f : sorted) {
    absl::StrAppend(&out, "  -", f->name,
                    f->is_bool       ? ""
                    : f->is_duration ? " duration"
                    : f->is_count    ? " uint"
                                     : " string",
                    "\n    \t", f->usage);
    // A default equal to the type's zero value is not worth a note in the listing; each type has
    // its own text for zero.
    const bool zero = f->is_bool       ? f->def == "false"
                      : f->is_duration ? f->def == "0s"
                      : f->is_count    ? f->def == "0"
                                       : f->def.empty();
    if (!zero && !f->hide_default) {
      // Only string defaults are quoted: (default "localhost:9000") but (default true).
      const bool quoted = !f->is_bool && !f->is_duration && !f->is_count;
      absl::StrAppend(&out, " (default ",
                      quoted ? config::Quote(f->def) : f->def, ")");
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace halvoro::mcp
