#ifndef HALVORO_INTERNAL_CONFIG_QUOTE_H_
#define HALVORO_INTERNAL_CONFIG_QUOTE_H_

#include <string>
#include <string_view>

namespace halvoro::config {

// Appends `s` in double quotes with backslash escapes, the way error texts
// and usage listings show a value (%q): \" and \\, the short escapes \a \b
// \f \n \r \t \v, \xNN for the other control bytes, for DEL and for every
// byte that is not part of valid UTF-8, and \uNNNN / \UNNNNNNNN for the
// non-printable characters outside ASCII (C1 controls, format and private-use
// characters, the spaces other than U+0020, noncharacters). Every other
// character is copied unchanged.
void AppendQuoted(std::string_view s, std::string* out);

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(s, &out);
  return out;
}

}  // namespace halvoro::config

#endif  // HALVORO_INTERNAL_CONFIG_QUOTE_H_
