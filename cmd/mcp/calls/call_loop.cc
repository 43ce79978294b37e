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

CallLoop::CallLoop(int lanes, std::chrono::milliseconds exit_wait)
    : exit_wait_(exit_wait) {
  const int n = std::max(lanes, 1);
  lanes_.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto* shared = new Shared;
    // A completion that starts a further call keeps it on this lane.
    lanes_.push_back(
        Lane{.shared = shared, .thread = std::thread([shared, i] {
                                 this_lane = i;
                                 void* tag = nullptr;
                                 bool ok = false;
                                 while (shared->queue.Next(&tag, &ok)) {
                                   HALVORO_TSAN_ACQUIRE(tag);
                                   static_cast<CallTag*>(tag)->complete(ok);
                                 }
                               })});
  }
}

void CallLoop::handOff([[maybe_unused]] CallTag* tag) {
  HALVORO_TSAN_RELEASE(tag);
}

CallLoop::~CallLoop() {
  // A completion may start a further call (a task listing followed by the
  // call it was for), which a shut-down queue would refuse: every lane is
  // waited for before any is shut down.
  const auto until = std::chrono::steady_clock::now() + exit_wait_;
  for (Lane& lane : lanes_) {
    std::unique_lock<std::mutex> lock(lane.shared->mu);
    if (!lane.shared->none_left.wait_until(
            lock, until, [&] { return lane.shared->live == 0; })) {
      lock.unlock();
      for (Lane& each : lanes_) each.thread.detach();
      return;
    }
  }
  for (Lane& lane : lanes_) lane.shared->queue.Shutdown();
  for (Lane& lane : lanes_) {
    lane.thread.join();
    delete lane.shared;
  }
}

int CallLoop::thisLane() {
  if (this_lane < 0)
    this_lane = next_lane.fetch_add(1, std::memory_order_relaxed) & 0xffff;
  return this_lane;
}

CallLoop::Shared* CallLoop::began() {
  Shared* shared =
      lanes_[static_cast<size_t>(thisLane()) % lanes_.size()].shared;
  std::lock_guard<std::mutex> lock(shared->mu);
  ++shared->live;
  return shared;
}

void CallLoop::ended(Shared* shared) {
  std::lock_guard<std::mutex> lock(shared->mu);
  if (--shared->live == 0) shared->none_left.notify_all();
}

}  // namespace halvoro::mcp
