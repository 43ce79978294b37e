#ifndef HALVORO_CMD_MCP_CALLS_HEAP_H_
#define HALVORO_CMD_MCP_CALLS_HEAP_H_

#include <cstddef>

namespace halvoro::mcp {

// A message at least this large counts as large: once it is done, the
// memory it took is given back to the system.
inline constexpr size_t kLargeMessage = 1 << 20;

// Gives the heap's free memory back to the system soon (within a quarter
// of a second), on a thread of its own: the allocator keeps tens of MiB of
// freed memory for the answers of several MiB that come and go, and after a
// rare large message or a burst of connections that would pin the peak for
// good. Asks close together make one trim. Cheap; safe from any thread.
void releaseFreedMemory();

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_HEAP_H_
