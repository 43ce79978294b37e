// Counts the allocations of a program it is preloaded into
// (LD_PRELOAD=libmalloc_count.so): every malloc, calloc, realloc and aligned
// allocation. At exit the count goes to the file named by MALLOC_COUNT_OUT.
#include <atomic>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<unsigned long> allocations{0};

void counted() { allocations.fetch_add(1, std::memory_order_relaxed); }

struct Report {
  ~Report() {
    const char* path = std::getenv("MALLOC_COUNT_OUT");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%lu\n", allocations.load());
      std::fclose(f);
    }
  }
} report;

}  // namespace

extern "C" {

void* malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  counted();
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  counted();
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  counted();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
