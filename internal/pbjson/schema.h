#ifndef HALVORO_INTERNAL_PBJSON_SCHEMA_H_
#define HALVORO_INTERNAL_PBJSON_SCHEMA_H_

#include <span>
#include <string>
#include <string_view>

#include "google/protobuf/descriptor.h"

namespace halvoro::pbjson {

// Appends a JSON Schema (draft 2020-12, compact, without "$schema") that
// every AppendJson() text of a record of type `d` validates against, and
// that says what the writer's rules say:
//  - a record is an object of its fields, none of them required (a field
//    at its zero value is left out); other members are not ruled out, so
//    that a field added to the record later keeps old schemas valid;
//  - integers of every width are "integer" (64-bit ones unquoted; unsigned
//    ones at least 0), float and double "number", bool "boolean";
//  - an enum is an "integer" whose description names its values, the one
//    at 0 as the meaning of the field's absence;
//  - bytes are a string with contentEncoding "base64";
//  - a repeated field is an array, a map an object of its values.
// A record type met more than once (google.protobuf.Timestamp in most
// records), or inside itself, is written once under "$defs" and referred to
// with "$ref". Thread-safe.
void AppendSchema(const google::protobuf::Descriptor& d, std::string* out);

// The schema of AppendStringMap()'s text for a map that always holds
// `keys` (all of them required, other members not ruled out).
void AppendStringMapSchema(std::span<const std::string_view> keys,
                           std::string* out);

// The schema of AppendStringMapList()'s text for maps that always hold
// `keys`.
void AppendStringMapListSchema(std::span<const std::string_view> keys,
                               std::string* out);

}  // namespace halvoro::pbjson

#endif  // HALVORO_INTERNAL_PBJSON_SCHEMA_H_
