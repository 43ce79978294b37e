#include "cmd/mcp/calls/call_loop.h"

#include <algorithm>
#include <atomic>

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

namespace {

// The lane this thread keeps to, or -1 before its first call.
thread_local int this_lane = -1;
std::atomic<int> next_lane{0};

}  // namespace

CallLoop::CallLoop(int threads, std::chrono::milliseconds exit_wait)
    : shared_(new Shared), exit_wait_(exit_wait) {
  const int n = std::max(threads, 1);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([shared = shared_, i] {
      this_lane = i;
      if (i > 0) return serveWhenWanted(shared);
      void* tag = nullptr;
      bool ok = false;
      while (shared->queue.Next(&tag, &ok)) {
        HALVORO_TSAN_ACQUIRE(tag);
        static_cast<CallTag*>(tag)->complete(ok);
      }
    });
  }
}

void CallLoop::serveWhenWanted(Shared* shared) {
  // A thread that has taken no completion for this long while it was
  // wanted looks again whether it still is.
  constexpr std::chrono::milliseconds kRecheck{10};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->wanted.wait(lock, [shared] {
        return shared->stopping ||
               shared->live.load(std::memory_order_relaxed) >
                   kCallsPerThread *
                       shared->serving.load(std::memory_order_relaxed);
      });
      if (shared->stopping) return;
      shared->serving.fetch_add(1, std::memory_order_relaxed);
    }
    bool shut_down = false;
    do {
      void* tag = nullptr;
      bool ok = false;
      const auto next = shared->queue.AsyncNext(
          &tag, &ok, std::chrono::system_clock::now() + kRecheck);
      if (next == grpc::CompletionQueue::SHUTDOWN) {
        shut_down = true;
      } else if (next == grpc::CompletionQueue::GOT_EVENT) {
        HALVORO_TSAN_ACQUIRE(tag);
        static_cast<CallTag*>(tag)->complete(ok);
      }
    } while (!shut_down && shared->live.load(std::memory_order_relaxed) >=
                               shared->serving.load(std::memory_order_relaxed));
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->serving.fetch_sub(1, std::memory_order_relaxed);
    }
    if (shut_down) return;
  }
}

void CallLoop::handOff([[maybe_unused]] CallTag* tag) {
  HALVORO_TSAN_RELEASE(tag);
}

CallLoop::~CallLoop() {
  // A completion may start a further call (a task listing followed by the
  // call it was for), which a shut-down queue would refuse: the queue is
  // shut down only when no call is left.
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (!shared_->none_left.wait_for(lock, exit_wait_, [this] {
          return shared_->live.load(std::memory_order_acquire) == 0;
        })) {
      lock.unlock();
      for (std::thread& thread : threads_) thread.detach();
      return;
    }
    shared_->stopping = true;
  }
  shared_->wanted.notify_all();
  shared_->queue.Shutdown();
  for (std::thread& thread : threads_) thread.join();
  delete shared_;
}

int CallLoop::thisLane() {
  if (this_lane < 0)
    this_lane = next_lane.fetch_add(1, std::memory_order_relaxed) & 0xffff;
  return this_lane;
}

CallLoop::Shared* CallLoop::began() {
  Shared* const shared = shared_;
  const int live = shared->live.fetch_add(1, std::memory_order_relaxed) + 1;
  const int serving = shared->serving.load(std::memory_order_relaxed);
  if (serving < this->threads() && live > kCallsPerThread * serving) {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->wanted.notify_one();
  }
  return shared;
}

void CallLoop::ended(Shared* shared) {
  if (shared->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->none_left.notify_all();
  }
}

}  // namespace halvoro::mcp
