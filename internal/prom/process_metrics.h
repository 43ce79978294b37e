#ifndef HALVORO_INTERNAL_PROM_PROCESS_METRICS_H_
#define HALVORO_INTERNAL_PROM_PROCESS_METRICS_H_

#include "internal/prom/prom.h"

namespace halvoro::prom {

// Adds the usual figures of the running process, read from /proc at each
// Registry::Render():
//   process_cpu_seconds_total      user plus system CPU time, in seconds
//   process_resident_memory_bytes  resident set size
//   process_virtual_memory_bytes   virtual memory size
//   process_open_fds               open file descriptors
//   process_max_fds                the soft limit on open file descriptors
//   process_start_time_seconds     start time, seconds since the Unix epoch
// A figure that cannot be read (no /proc) renders as NaN. Call once per
// registry: the names may not repeat.
void AddProcessMetrics(Registry& registry);

}  // namespace halvoro::prom

#endif  // HALVORO_INTERNAL_PROM_PROCESS_METRICS_H_
