/*
 * Looks the text up in two fixed lists of spellings, with no trimming or case folding, so "tRUE"
 * and "" match neither.
 */
#include "internal/config/parse_bool.h"

#include <algorithm>
#include <iterator>

namespace halvoro::config {
namespace {

constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                       "FALSE", "false", "False"};

// Binds only to arrays of exactly six, so lengthening either list means changing this bound.
bool contains(const std::string_view (&set)[6], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

}  // namespace

bool ParseBool(std::string_view s, bool* value) {
  if (contains(kTrue, s)) {
    *value = true;
    return true;
  }
  if (contains(kFalse, s)) {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace halvoro::config
