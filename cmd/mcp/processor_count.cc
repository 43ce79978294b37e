// gRPC sizes its thread pools (the event engine's reserve of threads, the
// executors) by the machine's processor count, which it reads once with
// sysconf() while the program's statics are set up, before main(): 15
// threads on a 15-CPU machine under a 4-CPU mask or a 2-CPU quota. No
// channel argument or setting changes that. This program links gRPC
// statically, so its own sysconf() is the one gRPC calls: it answers the
// processor counts with no more than the processors this process may use.
//
// gRPC keeps per-CPU counters indexed by the CPU a thread runs on and
// counts a CPU beyond that number as CPU 0; under a mask of high CPUs
// they share one slot. They are statistics only.

#include <unistd.h>

#include <algorithm>

#include "cmd/mcp/protocol/processors.h"

// glibc's own name for sysconf(), of which sysconf is a weak alias.
extern "C" long __sysconf(int name);  // NOLINT(bugprone-reserved-identifier)

extern "C" long sysconf(int name) {
  const long value = __sysconf(name);
  if (name != _SC_NPROCESSORS_CONF && name != _SC_NPROCESSORS_ONLN)
    return value;
  static const long usable =
      static_cast<long>(halvoro::mcp::usableProcessors());
  return value > 0 ? std::min(value, usable) : value;
}
