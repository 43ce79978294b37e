#ifndef HALVORO_CMD_MCP_PROTOCOL_PROCESSORS_H_
#define HALVORO_CMD_MCP_PROTOCOL_PROCESSORS_H_

#include <cstddef>
#include <string>

namespace halvoro::mcp {

// How many processors this process may keep busy: the CPUs of its affinity
// mask, capped by the CPU quota of its cgroup when one is set (a quota of
// 1.5 CPUs gives 2), and never less than 1. The quota of a parent cgroup
// counts as well, the smallest one winning; both cgroup v2 (cpu.max) and v1
// (cpu.cfs_quota_us over cpu.cfs_period_us) are read. A file that is missing
// or cannot be read sets no cap. Reads /proc and /sys on every call; safe
// from any thread.
size_t usableProcessors();

// The same, given the affinity count, with every file looked up under
// `root` ("/" for the real one): root/proc/self/cgroup,
// root/proc/self/mountinfo (which says where the cgroup hierarchies are
// mounted; /sys/fs/cgroup and /sys/fs/cgroup/cpu when it cannot be read) and
// the cgroup folders under root.
size_t usableProcessorsAt(const std::string& root, size_t affinity);

// The CPUs in this process's affinity mask, however many the machine has;
// 1 if the mask cannot be read.
size_t affinityProcessors();

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_PROTOCOL_PROCESSORS_H_
