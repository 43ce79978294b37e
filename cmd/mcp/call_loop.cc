#include "cmd/mcp/call_loop.h"

namespace halvoro::mcp {

CallLoop::CallLoop()
    : thread_([this] {
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) static_cast<CallTag*>(tag)->complete(ok);
      }) {}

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
