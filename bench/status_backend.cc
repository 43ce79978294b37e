// status_backend: a backend that answers GetSystemStatus (the sample
// server's answer) and nothing else, as cheaply as gRPC allows: one
// completion queue per thread, each thread serving its queue's calls start
// to end. It stands in for the sample server where that server would be
// the limit of a benchmark (it hands every call between threads).
//
//   status_backend [-threads N]
//
// Serves plaintext on a free port of 127.0.0.1, writes its address as the
// first line on standard output, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "devbackend/sample.h"
#include "google/protobuf/text_format.h"
#include "grpcpp/grpcpp.h"
#include "halvoro/v1/admin.grpc.pb.h"

namespace {

using halvoro::v1::AdminService;

// One GetSystemStatus call, from its request to its answer's end.
class StatusCall {
 public:
  StatusCall(AdminService::AsyncService* service,
             grpc::ServerCompletionQueue* queue,
             const halvoro::v1::SystemStatus* answer)
      : service_(service), queue_(queue), answer_(answer), writer_(&ctx_) {
    service_->RequestGetSystemStatus(&ctx_, &request_, &writer_, queue_, queue_,
                                     this);
  }

  // The queue's event for this call: the request came, or the answer went.
  void proceed(bool ok) {
    if (answered_ || !ok) {
      delete this;
      return;
    }
    new StatusCall(service_, queue_, answer_);  // the next one waits
    answered_ = true;
    writer_.Finish(*answer_, grpc::Status::OK, this);
  }

 private:
  AdminService::AsyncService* const service_;
  grpc::ServerCompletionQueue* const queue_;
  const halvoro::v1::SystemStatus* const answer_;
  grpc::ServerContext ctx_;
  halvoro::v1::Empty request_;
  grpc::ServerAsyncResponseWriter<halvoro::v1::SystemStatus> writer_;
  bool answered_ = false;
};

int runMain(int argc, char** argv) {
  int threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "Usage: %s [-threads N]\n", argv[0]);
      return 2;
    }
  }
  if (threads < 1) threads = 1;
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  halvoro::v1::SystemStatus answer;
  if (!google::protobuf::TextFormat::ParseFromString(
          halvoro::devbackend::sample::kSystemStatus, &answer)) {
    std::fprintf(stderr, "status_backend: the sample status does not parse\n");
    return 1;
  }
  AdminService::AsyncService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  for (int i = 0; i < threads; ++i)
    queues.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "status_backend: cannot serve on 127.0.0.1\n");
    return 1;
  }
  std::vector<std::thread> workers;
  for (auto& queue : queues) {
    // Several calls wait on each queue, so that a burst finds them ready.
    for (int i = 0; i < 16; ++i) new StatusCall(&service, queue.get(), &answer);
    workers.emplace_back([queue = queue.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) static_cast<StatusCall*>(tag)->proceed(ok);
    });
  }
  std::printf("127.0.0.1:%d\n", port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  for (auto& queue : queues) queue->Shutdown();
  for (std::thread& worker : workers) worker.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return runMain(argc, argv); }
