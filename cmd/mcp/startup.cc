#include "cmd/mcp/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "cmd/mcp/backend.h"
#include "cmd/mcp/guardrails.h"
#include "cmd/mcp/registry.h"
#include "cmd/mcp/server.h"

namespace halvoro::mcp {
namespace {

// The value of an environment variable; unset and empty read the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

void printErr(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

std::string readToken(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return "";
  return trimSpace(buf.str());
}

FlagSet defineFlags(std::string program) {
  std::string addr = envOr("HALVORO_ADDR", kDefaultAddr);
  std::string token = readToken();  // read on every start, even when overridden
  token = envOr("HALVORO_TOKEN", token);
  const std::string insecure_env = env("HALVORO_INSECURE");
  const bool insecure = insecure_env == "1" || insecure_env == "true";
  std::string scopes = envOr("HALVORO_MCP_SCOPES", "all");
  std::string agent_id = env("HALVORO_AGENT_ID");

  FlagSet flags(std::move(program));
  flags.defineString("addr", std::move(addr), "Halvoro gRPC address");
  flags.defineString("token", std::move(token), "Auth token", /*hide_default=*/true);
  flags.defineBool("insecure", insecure, "Skip TLS verification");
  flags.defineString("scopes", std::move(scopes),
                     "Comma-separated scopes: all, read, write, admin, git, tasks, "
                     "pipelines, messages, docs");
  flags.defineString("agent-id", std::move(agent_id), "Agent ID for quota tracking");
  return flags;
}

Settings settingsFrom(const FlagSet& flags) {
  return {.addr = flags.get("addr"),
          .token = flags.get("token"),
          .insecure = flags.getBool("insecure"),
          .scopes = flags.get("scopes"),
          .agent_id = flags.get("agent-id")};
}

int runMain(int argc, char** argv) {
  // Answers of several MiB are built and freed on every large call. Keep
  // such buffers on the heap and up to 64 MiB of freed memory in the
  // process, instead of mapping fresh pages for every answer.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Answers are built on the reader, the completion thread and gRPC's own
  // threads: with an arena per thread, each would keep its own freed MiBs.
  mallopt(M_ARENA_MAX, 2);
  // The system's abseil is built with its debugging aids on: each mutex
  // gRPC takes would also be entered in a lock graph to look for deadlocks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  quietGrpcLogs();
  // Step 1: the settings' defaults and the registry's name tables.
  FlagSet flags = defineFlags(argc > 0 ? argv[0] : "halvoro-mcp");
  scopeTable();
  // Step 2: the command line.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (absl::Status s = flags.parse(args); !s.ok()) {
    printErr(std::string(s.message()) + "\n" + flags.usage());
    return 2;
  }
  if (flags.helpRequested()) {
    printErr(flags.usage());
    return 0;
  }
  const Settings settings = settingsFrom(flags);

  absl::StatusOr<guardrails::Policy> policy = guardrails::loadGuardrails();
  if (!policy.ok()) {
    printErr("guardrails: " + std::string(policy.status().message()) + "\n");
    return 1;
  }

  // Steps 3 to 5: transport security and the lazily opened connection,
  // closed when this function returns.
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = openChannel(settings);
  if (!channel.ok()) {
    printErr(std::string(channel.status().message()) + "\n");
    return 1;
  }
  // Step 6: one client per backend service.
  const KxClients kx = kxClients(*channel);

  // Steps 7 to 9: the server, its tools, the scopes line.
  Server server("halvoro", "5.2.0");
  // Backend calls complete on the loop's thread. It goes first, waiting for
  // the calls still under way, while everything they use is still there.
  CallLoop loop;
  const ToolEnv env{.settings = &settings, .kx = &kx, .policy = &*policy, .loop = &loop};
  registerTools(server, env);
  if (settings.scopes != "all") printErr("MCP scopes: " + settings.scopes + "\n");

  // Steps 10 and 11: serve until input ends, a signal or a failure.
  if (absl::Status s = server.Serve(0, 1); !s.ok()) {
    printErr("MCP server error: " + std::string(s.message()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace halvoro::mcp
