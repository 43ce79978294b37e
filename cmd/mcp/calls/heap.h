#ifndef HALVORO_CMD_MCP_CALLS_HEAP_H_
#define HALVORO_CMD_MCP_CALLS_HEAP_H_

#include <cstddef>

namespace halvoro::mcp {

// A message at least this large counts as large: once it is done, the
// memory it took is given back to the system.
inline constexpr size_t kLargeMessage = 1 << 20;

// Gives the heap's free memory back to the system. The allocator keeps
// tens of MiB of freed memory for the answers of several MiB that come and
// go; after a rare large message that would pin its peak for good. Takes a
// few milliseconds on a large heap; safe from any thread.
void releaseFreedMemory();

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_HEAP_H_
