#ifndef HALVORO_INTERNAL_PBJSON_PBJSON_H_
#define HALVORO_INTERNAL_PBJSON_PBJSON_H_

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "google/protobuf/message.h"

namespace halvoro::pbjson {

// Appends the compact JSON form of `msg` to `*out`, walking its descriptor:
//  - an object whose keys are the field names in declaration order; only
//    schema fields appear (unknown fields and extensions are left out);
//  - a singular field at its zero value (empty string or bytes, 0, -0, false,
//    enum number 0) is left out, as are empty lists and maps and absent
//    nested messages; a present nested message is an object, even when empty;
//  - list elements are never left out;
//  - integers of every width are plain decimal numbers, never quoted; enums
//    are their numbers; bytes are standard padded Base64;
//  - float and double take the shortest decimal digits that read back as the
//    same value of their own width, in plain notation, or in exponent
//    notation (1e-7, 1e+21) when the magnitude is below 1e-6 or at least 1e21;
//  - map entries are sorted by the byte order of the key's text;
//  - strings are escaped by jsonw::AppendString.
// google.protobuf.Timestamp needs no rule of its own: it is the object
// {"seconds":..,"nanos":..} with each key left out at 0.
//
// A NaN or an infinity has no JSON form: the result is InvalidArgument
// ("json: unsupported value: NaN", "... +Inf", "... -Inf") and `*out` is left
// as it was. Thread-safe for distinct `out` buffers.
absl::Status AppendJson(const google::protobuf::Message& msg, std::string* out);

// Appends the JSON form of `msg` escaped as the text of a JSON string,
// without its quotes: the bytes jsonw::AppendString would write between the
// quotes for AppendJson()'s text, written in one pass with no copy of that
// text. Same errors; `*out` is left as it was on error.
absl::Status AppendNestedJson(const google::protobuf::Message& msg,
                              std::string* out);

using StringMap = std::map<std::string, std::string>;

// Appends `map` as a JSON object with its keys in ascending byte order.
void AppendStringMap(const StringMap& map, std::string* out);

// Appends `list` as a JSON array of such objects ("[]" when empty).
void AppendStringMapList(const std::vector<StringMap>& list, std::string* out);

}  // namespace halvoro::pbjson

#endif  // HALVORO_INTERNAL_PBJSON_PBJSON_H_
