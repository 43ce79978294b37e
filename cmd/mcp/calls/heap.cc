#include "cmd/mcp/calls/heap.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvoro::mcp {
namespace {

// Trims on a thread of its own: a trim takes the allocator's locks for a
// few milliseconds on a large heap, which no serving thread should wait
// for. Asks that come while it trims, or within kSpacing of the last trim,
// make one more trim when that time is up.
class Trimmer {
 public:
  // Never throws: without a thread of its own (none could be started),
  // it trims at once.
  void ask() noexcept {
    try {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
      if (asked_) return;
      asked_ = true;
      cv_.notify_one();
    } catch (...) {
      ::malloc_trim(0);
    }
  }

 private:
  static constexpr std::chrono::milliseconds kSpacing{250};

  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return asked_; });
        asked_ = false;
      }
      ::malloc_trim(0);
      std::this_thread::sleep_for(kSpacing);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // Guarded by mu_.
  bool asked_ = false;    // Guarded by mu_.
};

}  // namespace

void releaseFreedMemory() {
  // Never destroyed: its thread may still wait on it while the program ends.
  static Trimmer* trimmer = new Trimmer;
  trimmer->ask();
}

}  // namespace halvoro::mcp
