#ifndef HALVORO_FUZZ_FUZZ_TARGET_H_
#define HALVORO_FUZZ_FUZZ_TARGET_H_

// A fuzz target is a plain function over one input, registered by name:
//
//   HALVORO_FUZZ_TARGET(flags) { ... use `data` ... }
//
// The same function runs under libFuzzer (fuzzer_main.cc, one target per
// fuzzer binary) and in the regression replay test of the normal suite,
// which runs every saved input of every registered target. A target checks
// its own invariants with FUZZ_CHECK; a failed check, like a crash, aborts.

#include <string_view>
#include <vector>

namespace halvoro::fuzz {

using Entry = void (*)(std::string_view data);

struct Target {
  const char* name = nullptr;
  Entry entry = nullptr;
};

// Every target linked into the program, in registration order. Filled during
// static initialisation, read-only afterwards.
std::vector<Target>& targets();

struct Registration {
  Registration(const char* name, Entry entry) {
    targets().push_back({name, entry});
  }
};

// Prints "fuzz check failed: <what>" on standard error and aborts.
[[noreturn]] void fail(const char* what);

}  // namespace halvoro::fuzz

#define HALVORO_FUZZ_STR2(x) #x
#define HALVORO_FUZZ_STR(x) HALVORO_FUZZ_STR2(x)
#define FUZZ_CHECK(cond)                                               \
  do {                                                                 \
    if (!(cond)) {                                                     \
      ::halvoro::fuzz::fail(#cond " (" __FILE__                        \
                                  ":" HALVORO_FUZZ_STR(__LINE__) ")"); \
    }                                                                  \
  } while (false)

#define HALVORO_FUZZ_TARGET(name)                                            \
  static void halvoroFuzz_##name(std::string_view data);                     \
  static const ::halvoro::fuzz::Registration halvoroFuzzRegistration_##name( \
      #name, &halvoroFuzz_##name);                                           \
  static void halvoroFuzz_##name(std::string_view data)

#endif  // HALVORO_FUZZ_FUZZ_TARGET_H_
