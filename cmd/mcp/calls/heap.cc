#include "cmd/mcp/calls/heap.h"

#include <malloc.h>

namespace halvoro::mcp {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace halvoro::mcp
