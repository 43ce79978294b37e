#ifndef HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_
#define HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// The completion queues on which every backend call ends, each with the
// one thread that takes its completions off it: a lane. Completions are
// short: they render the answer and hand it on, or start the next call.
// A queue's thread also does gRPC's reading and writing for its calls, so
// one lane is about one core's worth of backend calls: the HTTP endpoint
// has a lane for each serving thread.
class CallLoop {
 public:
  static constexpr std::chrono::milliseconds kExitWait{3000};

  // What the calls under way on one lane share with it; it outlives the
  // loop when the loop gives up on them (see the destructor).
  struct Shared {
    grpc::CompletionQueue queue;
    std::mutex mu;
    std::condition_variable none_left;
    int live = 0;  // Guarded by mu.
  };

  // `lanes` (at least 1) queues with their threads; `exit_wait` bounds the
  // wait of the destructor.
  explicit CallLoop(int lanes = 1,
                    std::chrono::milliseconds exit_wait = kExitWait);
  // Waits until every call started on the loop has completed, including
  // calls that completions start, then stops the threads. When calls are
  // still under way after `exit_wait` (a completion stuck, a backend that
  // never lets go), the threads and what they share with the calls are
  // left to the end of the process instead: the destructor never waits
  // longer.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  int lanes() const { return static_cast<int>(lanes_.size()); }

  // A call is started on the queue of what began() gives, the lane of the
  // calling thread (thisLane()), keeps it, and hands it to ended() once its
  // completion has run. A queue is shut down only once every began() has
  // its ended().
  Shared* began();
  static void ended(Shared* shared);

  // The lane the calling thread keeps to (modulo a loop's lanes): a lane's
  // own thread its lane, any other thread the next in turn at its first
  // call. A call's backend connection is chosen by it too.
  static int thisLane();

  // Call just before handing `tag` to the queue: what was written to the
  // tag's call so far is visible to its completion. (The queue orders this
  // itself; this makes it visible to ThreadSanitizer too, which cannot see
  // inside gRPC's uninstrumented libraries.)
  static void handOff(CallTag* tag);

 private:
  struct Lane {
    Shared* shared;  // owned, unless the destructor gives up on it
    std::thread thread;
  };

  const std::chrono::milliseconds exit_wait_;
  std::vector<Lane> lanes_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_
