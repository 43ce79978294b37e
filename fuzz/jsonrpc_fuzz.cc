// Input lines through the whole of serving: the bytes are what the host
// writes (any number of lines, any bytes), served by a server with test
// tools of every kind. Every answer must be one whole line of JSON-RPC, at
// most one a line, and serving must end cleanly when the input does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cmd/mcp/args.h"
#include "cmd/mcp/server.h"
#include "fuzz/fuzz_target.h"
#include "nlohmann/json.hpp"

namespace {

using halvoro::mcp::Args;
using halvoro::mcp::AsyncHandler;
using halvoro::mcp::LocalHandler;
using halvoro::mcp::ToolCallPtr;
using halvoro::mcp::ToolResult;
using nlohmann::json;

halvoro::mcp::Server& server() {
  static halvoro::mcp::Server* s = [] {
    auto* s = new halvoro::mcp::Server("halvoro", "5.2.0");
    s->AddTool({.name = "echo", .description = "Echoes text"},
               LocalHandler([](const json& arguments) {
                 return halvoro::mcp::textResult(Args(arguments).str("text"));
               }));
    s->AddTool({.name = "fail", .description = "Fails"},
               LocalHandler([](const json&) {
                 return halvoro::mcp::errorResult("no such task");
               }));
    s->AddTool({.name = "throw", .description = "Throws"},
               LocalHandler([](const json&) -> ToolResult {
                 throw std::runtime_error("bug");
               }));
    // Backend-style tools that end their call at once, or throw first.
    s->AddTool(
        {.name = "later", .description = "Ends its call"},
        AsyncHandler([](const json& arguments, const ToolCallPtr& call) {
          if (Args(arguments).str("text") == "throw")
            throw std::runtime_error("bug");
          call->finish(halvoro::mcp::textResult(Args(arguments).str("text")));
        }));
    return s;
  }();
  return *s;
}

// A memory file holding `bytes`, read from its start.
int memoryFile(std::string_view bytes) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

HALVORO_FUZZ_TARGET(jsonrpc) {
  const int in = memoryFile(data);
  const int out = memoryFile("");
  const absl::Status status = server().Serve(in, out);
  FUZZ_CHECK(status.ok());
  const std::string written = readAll(out);
  ::close(in);
  ::close(out);

  size_t lines_in = 0;
  for (char c : data) lines_in += c == '\n';
  if (!data.empty() && data.back() != '\n') ++lines_in;
  size_t lines_out = 0;
  FUZZ_CHECK(written.empty() || written.back() == '\n');
  for (size_t pos = 0; pos < written.size();) {
    const size_t nl = written.find('\n', pos);
    const std::string_view line(written.data() + pos, nl - pos);
    pos = nl + 1;
    ++lines_out;
    const json answer = json::parse(line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(answer.is_object());
    FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0");
    FUZZ_CHECK(answer.contains("id"));
    FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
  }
  FUZZ_CHECK(lines_out <= lines_in);
}
