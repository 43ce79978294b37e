// Rendering costs: task lists to UFN rows, a large board to JSON, and a
// 4 MiB file answer to JSON and on into the MCP answer line.
#include <malloc.h>

#include <cstdint>
#include <string>

#include "benchmark/benchmark.h"
#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/result/result.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/tasks.pb.h"
#include "internal/ufnpb/ufnpb.h"

namespace halvoro {
namespace {

constexpr size_t kFileSize = 4 << 20;

void fillTask(int n, v1::Task* t) {
  const std::string num = std::to_string(n);
  t->set_id("3f2a9c1e-5b7d-4e2a-9a0b-" + std::string(12 - num.size(), '0') +
            num);
  t->set_project_id("7d1e4b2a-0c3f-4a5b-8c9d-0e1f2a3b4c5d");
  t->set_number(n);
  t->set_type(n % 3 == 0 ? "bug" : "feature");
  t->set_status(n % 4 == 0 ? "done" : "in_progress");
  t->set_title("Fix login redirect for users with <special> & long names #" +
               num);
  t->set_description(
      "Users land on /home; expected /start. Steps: open, log in, observe.");
  t->set_priority(n % 4);
  t->set_story_points(n % 8);
  t->set_assignee_id("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
  t->set_branch("feat/login-" + num);
  t->add_labels("auth");
  t->add_labels("ui");
  t->add_repos("web");
  t->mutable_created_at()->set_seconds(1700000000 + n);
  t->mutable_updated_at()->set_seconds(1700000500 + n);
  auto* c = t->add_linked_commits();
  c->set_sha("0123456789abcdef0123456789abcdef01234567");
  c->set_message("fix: redirect after login");
}

void BM_TaskListToUfnRows(benchmark::State& state) {
  v1::TaskList list;
  for (int n = 0; n < 1000; ++n) fillTask(n, list.add_tasks());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ufnpb::Tasks(list.tasks());
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TaskListToUfnRows);

void BM_LargeBoardToJson(benchmark::State& state) {
  v1::BoardState board;
  board.mutable_board()->set_name("Main board");
  board.mutable_sprint()->set_velocity(23.5f);
  int n = 0;
  for (const char* status :
       {"backlog", "todo", "in_progress", "review", "done"}) {
    auto* col = board.add_columns();
    col->mutable_column()->set_name(status);
    col->mutable_column()->set_status(status);
    for (int k = 0; k < 200; ++k) fillTask(n++, col->add_tasks());
    col->set_count(200);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    mcp::ToolResult result = mcp::jsonResult(board);
    bytes += result.text.size();
    benchmark::DoNotOptimize(result.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LargeBoardToJson);

v1::FileResponse bigFile() {
  v1::FileResponse file;
  file.set_path("assets/big.bin");
  std::string content(kFileSize, '\0');
  uint32_t x = 2463534242u;
  for (char& c : content) {  // xorshift: bytes of every value
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  file.set_content(std::move(content));
  file.set_size(kFileSize);
  file.set_binary(true);
  return file;
}

// The JSON text alone; bytes counted are the file's.
void BM_FileAnswerToJson(benchmark::State& state) {
  const v1::FileResponse file = bigFile();
  for (auto _ : state) {
    mcp::ToolResult result = mcp::jsonResult(file);
    benchmark::DoNotOptimize(result.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileAnswerToJson)->Unit(benchmark::kMillisecond);

// The whole path as the program takes it: the record rendered straight into
// the escaped text of its answer line (head and tail around it). Bytes
// counted are the file's.
void fileAnswerToLine(benchmark::State& state) {
  const v1::FileResponse file = bigFile();
  size_t line_size = 0;
  for (auto _ : state) {
    mcp::AnswerParts line =
        mcp::toolAnswerParts("1", mcp::escapedJsonResult(file));
    line_size = line.head.size() + line.body.size() + line.tail.size();
    benchmark::DoNotOptimize(line.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["line_bytes"] = static_cast<double>(line_size);
}

// The same answer in two steps, as it was built before: the JSON text, then
// that text escaped into the line.
void BM_FileAnswerToLineTwoSteps(benchmark::State& state) {
  const v1::FileResponse file = bigFile();
  for (auto _ : state) {
    std::string line;
    mcp::appendToolAnswer("1", mcp::jsonResult(file), &line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileAnswerToLineTwoSteps)->Unit(benchmark::kMillisecond);

// With glibc's default tuning, the freed text and line buffers (together
// above the trim threshold) go back to the kernel after every answer, so
// each answer first-touches ~11 MB of fresh pages; on some virtual machines
// those page faults cost far more than the rendering itself.
void BM_FileAnswerToLine(benchmark::State& state) { fileAnswerToLine(state); }
BENCHMARK(BM_FileAnswerToLine)->Unit(benchmark::kMillisecond);

// The same with freed memory kept for the next answer: the rendering cost
// alone. Registered last, since the setting stays for the whole process.
void BM_FileAnswerToLineKeptMemory(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  fileAnswerToLine(state);
}
BENCHMARK(BM_FileAnswerToLineKeptMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvoro

BENCHMARK_MAIN();
