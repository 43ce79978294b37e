#include "cmd/mcp/call_loop.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define HALVORO_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#define HALVORO_TSAN_RELEASE(addr) __tsan_release(addr)
#else
#define HALVORO_TSAN_ACQUIRE(addr)
#define HALVORO_TSAN_RELEASE(addr)
#endif

namespace halvoro::mcp {

CallLoop::CallLoop()
    : thread_([this] {
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) {
          HALVORO_TSAN_ACQUIRE(tag);
          static_cast<CallTag*>(tag)->complete(ok);
        }
      }) {}

void CallLoop::handOff([[maybe_unused]] CallTag* tag) {
  HALVORO_TSAN_RELEASE(tag);
}

CallLoop::~CallLoop() {
  {
    // A completion may start a further call (a task listing followed by
    // the call it was for), which a shut-down queue would refuse.
    std::unique_lock<std::mutex> lock(mu_);
    none_left_.wait(lock, [this] { return live_ == 0; });
  }
  queue_.Shutdown();
  thread_.join();
}

void CallLoop::began() {
  std::lock_guard<std::mutex> lock(mu_);
  ++live_;
}

void CallLoop::ended() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--live_ == 0) none_left_.notify_all();
}

}  // namespace halvoro::mcp
