/*
 * Keeps the registered targets and aborts on failed checks.
 */
#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace halvoro::fuzz {

std::vector<Target>& targets() {
  // Built on first call, so static initialisation order cannot matter.
  static std::vector<Target> all;
  return all;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace halvoro::fuzz
