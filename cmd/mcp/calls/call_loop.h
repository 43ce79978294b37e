#ifndef HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_
#define HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "grpcpp/completion_queue.h"

namespace halvoro::mcp {

// What a backend call hands the completion queue as its tag: complete()
// runs on the loop's thread when the call ends.
class CallTag {
 public:
  virtual void complete(bool ok) = 0;

 protected:
  ~CallTag() = default;
};

// The one completion queue on which every backend call ends, and the one
// thread that takes each completion off it. Completions are short: they
// render the answer and write its line, or start the next call.
class CallLoop {
 public:
  static constexpr std::chrono::milliseconds kExitWait{3000};

  // What the calls under way share with the loop; it outlives the loop when
  // the loop gives up on them (see the destructor).
  struct Shared {
    grpc::CompletionQueue queue;
    std::mutex mu;
    std::condition_variable none_left;
    int live = 0;  // Guarded by mu.
  };

  // `exit_wait` bounds the wait of the destructor.
  explicit CallLoop(std::chrono::milliseconds exit_wait = kExitWait);
  // Waits until every call started on the loop has completed, including
  // calls that completions start, then stops the thread. When calls are
  // still under way after `exit_wait` (a completion stuck, a backend that
  // never lets go), the thread and what it shares with the calls are left
  // to the end of the process instead: the destructor never waits longer.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  grpc::CompletionQueue* queue() { return &shared_->queue; }

  // A call is started on the queue: it keeps what began() gives and hands
  // it to ended() once its completion has run. The queue is shut down only
  // once every began() has its ended().
  Shared* began();
  static void ended(Shared* shared);

  // Call just before handing `tag` to the queue: what was written to the
  // tag's call so far is visible to its completion. (The queue orders this
  // itself; this makes it visible to ThreadSanitizer too, which cannot see
  // inside gRPC's uninstrumented libraries.)
  static void handOff(CallTag* tag);

 private:
  Shared* const shared_;  // owned, unless the destructor gives up on it
  const std::chrono::milliseconds exit_wait_;
  std::thread thread_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_
