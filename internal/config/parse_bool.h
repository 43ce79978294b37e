#ifndef HALVORO_INTERNAL_CONFIG_PARSE_BOOL_H_
#define HALVORO_INTERNAL_CONFIG_PARSE_BOOL_H_

#include <string_view>

namespace halvoro::config {

// Parses the twelve boolean spellings: "1", "t", "T", "TRUE", "true", "True"
// and "0", "f", "F", "FALSE", "false", "False", compared exactly. False when
// `s` is none of them (*value is then left alone).
bool ParseBool(std::string_view s, bool* value);

}  // namespace halvoro::config

#endif  // HALVORO_INTERNAL_CONFIG_PARSE_BOOL_H_
