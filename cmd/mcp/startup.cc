#include "cmd/mcp/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "absl/status/status.h"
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

// Length of the white-space character that starts at s[i], 0 if none. The
// set is Unicode's White_Space property.
size_t spaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const std::string_view rest = s.substr(i);
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (rest.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

// Length of the white-space character that ends s[0, end), 0 if none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

void printErr(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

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
  const ToolEnv env{.settings = &settings, .kx = &kx, .policy = &*policy};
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
