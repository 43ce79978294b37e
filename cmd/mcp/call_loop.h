#ifndef HALVORO_CMD_MCP_CALL_LOOP_H_
#define HALVORO_CMD_MCP_CALL_LOOP_H_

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
  CallLoop();
  // Waits until every call started on the loop has completed, including
  // calls that completions start, then stops the thread.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  grpc::CompletionQueue* queue() { return &queue_; }

  // A call is started on the queue, and its completion has run. The queue
  // is shut down only once every began() has its ended().
  void began();
  void ended();

  // Call just before handing `tag` to the queue: what was written to the
  // tag's call so far is visible to its completion. (The queue orders this
  // itself; this makes it visible to ThreadSanitizer too, which cannot see
  // inside gRPC's uninstrumented libraries.)
  static void handOff(CallTag* tag);

 private:
  grpc::CompletionQueue queue_;
  std::mutex mu_;
  std::condition_variable none_left_;
  int live_ = 0;  // Guarded by mu_.
  std::thread thread_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_CALL_LOOP_H_
