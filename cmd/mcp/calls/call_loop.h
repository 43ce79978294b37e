#ifndef HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_
#define HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_

#include <atomic>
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

// The completion queue on which every backend call ends, and the threads
// that take completions off it. Completions are short: they render the
// answer and hand it on, or start the next call. gRPC reads and writes on
// the threads that wait on its queues, so the thread that takes a
// completion also read its answer, and one thread is about one core's
// worth of completions: the HTTP endpoint has one for every two serving
// threads. Only the first always waits on the queue; each further one
// joins when more than two calls per waiting thread are under way, and
// leaves when fewer are under way than threads wait. Threads that wait
// with nothing to do hand gRPC's polling to one another at every answer:
// a thread switch that each call of a single agent would pay.
class CallLoop {
 public:
  static constexpr std::chrono::milliseconds kExitWait{3000};
  // Calls under way for each waiting thread before one more joins.
  static constexpr int kCallsPerThread = 2;

  // What the calls under way share with the loop; it outlives the loop
  // when the loop gives up on them (see the destructor).
  struct Shared {
    grpc::CompletionQueue queue;
    std::atomic<int> live{0};  // calls begun and not yet ended
    // How many threads wait on the queue; changed only under mu.
    std::atomic<int> serving{1};
    std::mutex mu;
    std::condition_variable none_left;
    std::condition_variable wanted;  // one more thread should wait
    bool stopping = false;           // Guarded by mu.
  };

  // `threads` (at least 1) that take completions; `exit_wait` bounds the
  // wait of the destructor.
  explicit CallLoop(int threads = 1,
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

  int threads() const { return static_cast<int>(threads_.size()); }

  // A call is started on the queue of what began() gives, keeps it, and
  // hands it to ended() once its completion has run. The queue is shut
  // down only once every began() has its ended().
  Shared* began();
  static void ended(Shared* shared);

  // The lane the calling thread keeps to: the backend connection its calls
  // take (modulo the connections). The loop's n-th thread keeps to lane n,
  // any other thread to the next in turn from its first call.
  static int thisLane();

  // Call just before handing `tag` to the queue: what was written to the
  // tag's call so far is visible to its completion. (The queue orders this
  // itself; this makes it visible to ThreadSanitizer too, which cannot see
  // inside gRPC's uninstrumented libraries.)
  static void handOff(CallTag* tag);

 private:
  // The threads beyond the first: each waits until it is wanted, takes
  // completions while the calls under way keep it busy, and waits again.
  static void serveWhenWanted(Shared* shared);

  Shared* const shared_;  // owned, unless the destructor gives up on it
  const std::chrono::milliseconds exit_wait_;
  std::vector<std::thread> threads_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALLS_CALL_LOOP_H_
