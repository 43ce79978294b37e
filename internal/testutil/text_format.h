#ifndef HALVORO_INTERNAL_TESTUTIL_TEXT_FORMAT_H_
#define HALVORO_INTERNAL_TESTUTIL_TEXT_FORMAT_H_

#include <string>
#include <string_view>

#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace halvoro::testutil {

// Fills `msg` from its text format; text that does not parse fails the
// current test, naming the text.
inline void parseInto(std::string_view text, google::protobuf::Message* msg) {
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(std::string(text), msg))
      << text;
}

// A record of type T from its text format, as parseInto() reads it.
template <typename T>
T parse(std::string_view text) {
  T msg;
  parseInto(text, &msg);
  return msg;
}

}  // namespace halvoro::testutil

#endif  // HALVORO_INTERNAL_TESTUTIL_TEXT_FORMAT_H_
