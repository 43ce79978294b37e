#include "cmd/mcp/calls/call_loop.h"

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

CallLoop::CallLoop(std::chrono::milliseconds exit_wait)
    : shared_(new Shared), exit_wait_(exit_wait), thread_([shared = shared_] {
        void* tag = nullptr;
        bool ok = false;
        while (shared->queue.Next(&tag, &ok)) {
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
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (!shared_->none_left.wait_for(lock, exit_wait_,
                                     [this] { return shared_->live == 0; })) {
      thread_.detach();
      return;
    }
  }
  shared_->queue.Shutdown();
  thread_.join();
  delete shared_;
}

CallLoop::Shared* CallLoop::began() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  ++shared_->live;
  return shared_;
}

void CallLoop::ended(Shared* shared) {
  std::lock_guard<std::mutex> lock(shared->mu);
  if (--shared->live == 0) shared->none_left.notify_all();
}

}  // namespace halvoro::mcp
