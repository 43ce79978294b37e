#ifndef HALVORO_INTERNAL_JSONW_JSON_WRITER_H_
#define HALVORO_INTERNAL_JSONW_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace halvoro::jsonw {

// Appends `s` to `*out` as a JSON string, quotes included. The escapes are
// fixed: \" \\ \n \r \t \b \f, \u00XX (lower-case hex) for the other control
// characters, \u003c \u003e \u0026 for < > &, \u2028 and \u2029, and \ufffd
// in place of every byte that is not part of valid UTF-8. Nothing else is
// escaped, so the output is always valid JSON whatever bytes `s` holds.
void AppendString(std::string_view s, std::string* out);

// Appends what AppendString(s) writes between its quotes.
void AppendStringBody(std::string_view s, std::string* out);

// Appends what AppendString(s) writes, escaped once more as part of a JSON
// string: the form the string takes inside a JSON text that is itself the
// value of a JSON string (\" for each quote, each backslash doubled).
// AppendString(t) for a JSON text t holding AppendString(s) writes exactly
// this in the place of AppendString(s).
void AppendNestedString(std::string_view s, std::string* out);

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or
// 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends a decimal integer.
void AppendInt(int64_t v, std::string* out);
void AppendUint(uint64_t v, std::string* out);

// Appends "true" or "false".
inline void AppendBool(bool v, std::string* out) {
  out->append(v ? "true" : "false");
}

}  // namespace halvoro::jsonw

#endif  // HALVORO_INTERNAL_JSONW_JSON_WRITER_H_
