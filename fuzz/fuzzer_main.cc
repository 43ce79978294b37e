// The libFuzzer entry of a fuzzer binary: it links exactly one target.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const halvoro::fuzz::Entry entry =
      halvoro::fuzz::targets().at(0).entry;
  entry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
