#include "cmd/mcp/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "cmd/mcp/backend/backend.h"
#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/duration.h"
#include "cmd/mcp/http/http_server.h"
#include "cmd/mcp/stdio/stdio_server.h"
#include "cmd/mcp/tools/guardrails.h"
#include "cmd/mcp/tools/instructions.h"
#include "cmd/mcp/tools/registry.h"
#include "cmd/mcp/tools/selection.h"
#include "cmd/mcp/version.h"
#include "internal/config/quote.h"

namespace halvoro::mcp {
namespace {

// The value of an environment variable; unset and empty read the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  return v;
}

void printErr(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::string ownerProblem(const struct stat& st) {
  return "owned by another user (uid " + std::to_string(st.st_uid) +
         "; have it removed, or set HALVORO_TOKEN)";
}

// Why an opened token file must not be used; empty when it may. Anyone can
// create files in /tmp: a file someone else planted would choose whose
// identity we act under, and one others can read gives the token away.
std::string tokenFileProblem(const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return "not a regular file (replace it with a file of mode 600)";
  if (st.st_uid != ::geteuid()) return ownerProblem(st);
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    return "readable by other users (chmod 600 it)";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by other users (chmod 600 it)";
  return "";
}

// Everything left to read from `fd`; nullopt on a read error.
std::optional<std::string> readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Standard output, when it is a pipe, to the largest size an unprivileged
// process may give it (1 MiB unless the system says otherwise). A pipe that
// cannot grow stays as it is.
void growOutputPipe() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  }
}

}  // namespace

TokenFile readTokenFile(const char* path) {
  TokenFile out;
  std::string problem;
  struct stat st;
  // No symbolic links; and O_NONBLOCK, so a FIFO cannot hang start-up.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      problem = "a symbolic link (replace it with a file of mode 600)";
    } else if (::lstat(path, &st) == 0 && st.st_uid != ::geteuid()) {
      // Unreadable to us, and in the way of a file of our own.
      problem = ownerProblem(st);
    }
  } else {
    // The checks look at the file that was opened, not at the path again.
    if (::fstat(fd, &st) == 0) {
      problem = tokenFileProblem(st);
      if (problem.empty()) {
        if (std::optional<std::string> text = readAll(fd))
          out.token = trimSpace(*text);
      }
    }
    ::close(fd);
  }
  if (!problem.empty())
    out.refusal = std::string("token file ") + path + " ignored: " + problem;
  return out;
}

std::string tokenFilePath() { return envOr("HALVORO_TOKEN_FILE", kTokenFile); }

absl::StatusOr<FlagSet> defineFlags(std::string program,
                                    std::string file_token) {
  std::string addr = envOr("HALVORO_ADDR", kDefaultAddr);
  std::string token = std::move(file_token);
  token = envOr("HALVORO_TOKEN", token);
  const std::string insecure_env = env("HALVORO_INSECURE");
  const bool insecure = insecure_env == "1" || insecure_env == "true";
  std::string scopes = envOr("HALVORO_MCP_SCOPES", "all");
  std::string agent_id = env("HALVORO_AGENT_ID");
  std::string tools = env("HALVORO_MCP_TOOLS");
  std::string exclude_tools = env("HALVORO_MCP_EXCLUDE_TOOLS");
  const std::string read_only_env = env("HALVORO_READ_ONLY");
  const bool read_only = read_only_env == "1" || read_only_env == "true";
  // A setting from the environment that does not parse stops start-up, as
  // the same value given as a flag would.
  std::string bad_env;
  auto envDuration = [&](const char* name, std::chrono::nanoseconds def) {
    const std::string text = env(name);
    if (text.empty()) return def;
    std::optional<std::chrono::nanoseconds> d = parseDuration(text);
    if (!d || d->count() < 0) {
      if (bad_env.empty())
        bad_env = "invalid value " + config::Quote(text) + " for " + name +
                  ": parse error";
      return def;
    }
    return *d;
  };
  auto envCount = [&](const char* name, uint64_t def) {
    const std::string text = env(name);
    uint64_t n = 0;
    if (text.empty()) return def;
    if (text[0] == '+' || !absl::SimpleAtoi(text, &n)) {
      if (bad_env.empty())
        bad_env = "invalid value " + config::Quote(text) + " for " + name +
                  ": parse error";
      return def;
    }
    return n;
  };
  const std::chrono::nanoseconds call_timeout =
      envDuration("HALVORO_CALL_TIMEOUT", kDefaultCallTimeout);
  const std::chrono::nanoseconds header_timeout =
      envDuration("HALVORO_HTTP_HEADER_TIMEOUT", kDefaultHeaderTimeout);
  const std::chrono::nanoseconds body_timeout =
      envDuration("HALVORO_HTTP_BODY_TIMEOUT", kDefaultBodyTimeout);
  const std::chrono::nanoseconds idle_timeout =
      envDuration("HALVORO_HTTP_IDLE_TIMEOUT", kDefaultIdleTimeout);
  const std::chrono::nanoseconds drain =
      envDuration("HALVORO_HTTP_DRAIN", kDefaultDrain);
  const uint64_t max_body = envCount("HALVORO_HTTP_MAX_BODY", kDefaultMaxBody);
  const uint64_t max_body_memory =
      envCount("HALVORO_HTTP_MAX_BODY_MEMORY", kDefaultMaxBodyMemory);
  const uint64_t max_connections =
      envCount("HALVORO_HTTP_MAX_CONNECTIONS", kDefaultMaxConnections);
  const uint64_t max_calls =
      envCount("HALVORO_HTTP_MAX_CALLS", kDefaultMaxCalls);
  const uint64_t max_waiting =
      envCount("HALVORO_HTTP_MAX_WAITING", kDefaultMaxWaiting);
  const uint64_t threads = envCount("HALVORO_HTTP_THREADS", kDefaultThreads);
  if (!bad_env.empty()) return absl::InvalidArgumentError(bad_env);

  FlagSet flags(std::move(program));
  flags.defineString("addr", std::move(addr), "Halvoro gRPC address");
  flags.defineString("token", std::move(token), "Auth token",
                     /*hide_default=*/true);
  flags.defineBool("insecure", insecure, "Skip TLS verification");
  flags.defineString(
      "scopes", std::move(scopes),
      "Comma-separated scopes: all, read, write, admin, git, tasks, "
      "pipelines, messages, docs");
  flags.defineString("agent-id", std::move(agent_id),
                     "Agent ID for quota tracking");
  flags.defineDuration("call-timeout", call_timeout,
                       "Deadline of each backend call (0 for none)");
  flags.defineString("tools", std::move(tools),
                     "Comma-separated tool names to offer (added to -scopes "
                     "when it is set)");
  flags.defineString("exclude-tools", std::move(exclude_tools),
                     "Comma-separated tool names to leave out");
  flags.defineBool("read-only", read_only, "Offer only read-only tools");
  flags.defineBool("version", false, "Print the version and exit");
  // Serving over HTTP.
  flags.defineString("http", env("HALVORO_HTTP_ADDR"),
                     "Serve MCP over HTTP at host:port instead of stdio "
                     "(port 0: a free port)");
  flags.defineString("http-public-url", env("HALVORO_HTTP_PUBLIC_URL"),
                     "The URL clients use for the HTTP endpoint "
                     "(https://host/mcp)");
  flags.defineString("auth-servers", env("HALVORO_AUTH_SERVERS"),
                     "Comma-separated authorization servers that issue the "
                     "endpoint's tokens");
  flags.defineString("http-allowed-origins",
                     env("HALVORO_HTTP_ALLOWED_ORIGINS"),
                     "Comma-separated origins accepted besides loopback ones");
  flags.defineString("http-allowed-hosts", env("HALVORO_HTTP_ALLOWED_HOSTS"),
                     "Comma-separated Host names accepted besides loopback "
                     "ones");
  flags.defineCount("http-max-body", max_body,
                    "Largest HTTP request body in bytes");
  flags.defineCount("http-max-body-memory", max_body_memory,
                    "Most bytes of HTTP request bodies held at once across "
                    "all connections");
  flags.defineCount("http-max-connections", max_connections,
                    "Most HTTP connections open at once");
  flags.defineCount("http-max-calls", max_calls,
                    "Most backend calls in progress across HTTP callers");
  flags.defineCount("http-max-waiting", max_waiting,
                    "Most HTTP tool calls waiting for a place");
  flags.defineCount("http-threads", threads,
                    "Threads serving HTTP connections (0: one per processor)");
  flags.defineDuration("http-header-timeout", header_timeout,
                       "Longest time to read a request's header");
  flags.defineDuration("http-body-timeout", body_timeout,
                       "Longest time to read a request's body or write an "
                       "answer");
  flags.defineDuration("http-idle-timeout", idle_timeout,
                       "Longest idle time of a kept-alive connection");
  flags.defineDuration("http-drain", drain,
                       "How long requests in flight may finish after SIGTERM");
  return flags;
}

Settings settingsFrom(const FlagSet& flags) {
  return {.addr = flags.get("addr"),
          .token = flags.get("token"),
          .insecure = flags.getBool("insecure"),
          .scopes = flags.get("scopes"),
          .agent_id = flags.get("agent-id"),
          .call_timeout = flags.getDuration("call-timeout")};
}

absl::StatusOr<HttpSettings> httpSettingsFrom(const FlagSet& flags) {
  auto list = [](const std::string& text) {
    std::vector<std::string> out;
    for (absl::string_view part : absl::StrSplit(text, ',')) {
      part = absl::StripAsciiWhitespace(part);
      if (!part.empty()) out.emplace_back(part);
    }
    return out;
  };
  HttpSettings s{.addr = flags.get("http"),
                 .public_url = flags.get("http-public-url"),
                 .auth_servers = list(flags.get("auth-servers")),
                 .allowed_origins = list(flags.get("http-allowed-origins")),
                 .allowed_hosts = list(flags.get("http-allowed-hosts")),
                 .max_body = flags.getCount("http-max-body"),
                 .max_body_memory = flags.getCount("http-max-body-memory"),
                 .max_connections = flags.getCount("http-max-connections"),
                 .max_calls = flags.getCount("http-max-calls"),
                 .max_waiting = flags.getCount("http-max-waiting"),
                 .header_timeout = flags.getDuration("http-header-timeout"),
                 .body_timeout = flags.getDuration("http-body-timeout"),
                 .idle_timeout = flags.getDuration("http-idle-timeout"),
                 .drain = flags.getDuration("http-drain"),
                 .threads = flags.getCount("http-threads")};
  for (const char* name :
       {"http-max-body", "http-max-connections", "http-max-calls",
        "http-header-timeout", "http-body-timeout", "http-idle-timeout"}) {
    const bool zero = absl::StrContains(name, "timeout")
                          ? flags.getDuration(name).count() == 0
                          : flags.getCount(name) == 0;
    if (zero) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid value ", config::Quote(flags.get(name)),
                       " for -", name, ": must be above 0"));
    }
  }
  if (s.max_body_memory < s.max_body) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid value ", config::Quote(flags.get("http-max-body-memory")),
        " for -http-max-body-memory: must be at least -http-max-body (",
        s.max_body, ")"));
  }
  if (!s.public_url.empty() && !absl::StartsWith(s.public_url, "https://") &&
      !absl::StartsWith(s.public_url, "http://")) {
    return absl::InvalidArgumentError(
        "invalid -http-public-url: not an http:// or https:// URL");
  }
  return s;
}

ToolChoice toolChoiceFrom(const FlagSet& flags) {
  return {
      .scopes = flags.get("scopes"),
      .scopes_set = flags.given("scopes") || !env("HALVORO_MCP_SCOPES").empty(),
      .tools = flags.get("tools"),
      .exclude = flags.get("exclude-tools"),
      .read_only = flags.getBool("read-only")};
}

absl::Status checkToolChoice(const FlagSet& flags) {
  if (absl::Status s =
          checkToolNames(flags.get("tools"),
                         flags.given("tools") ? "-tools" : "HALVORO_MCP_TOOLS");
      !s.ok()) {
    return s;
  }
  return checkToolNames(flags.get("exclude-tools"),
                        flags.given("exclude-tools")
                            ? "-exclude-tools"
                            : "HALVORO_MCP_EXCLUDE_TOOLS");
}

int runMain(int argc, char** argv) {
  // A host may close our standard error (or output) at any time; a write
  // to it must fail, not kill the program with SIGPIPE before it has said
  // or done anything.
  std::signal(SIGPIPE, SIG_IGN);
  // Answers of several MiB are built and freed on every large call. Keep
  // such buffers on the heap and up to 64 MiB of freed memory in the
  // process, instead of mapping fresh pages for every answer.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Answers are built on the reader, the completion thread and gRPC's own
  // threads: with an arena per thread, each would keep its own freed MiBs.
  mallopt(M_ARENA_MAX, 2);
  // A line of a MiB would cross a 64 KiB pipe in some twenty turns of
  // writing and waking the host; a larger pipe takes it in one or two.
  growOutputPipe();
  // The system's abseil is built with its debugging aids on: each mutex
  // gRPC takes would also be entered in a lock graph to look for deadlocks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  quietGrpcLogs();
  // The settings' defaults and the registry's name tables.
  // The token file is read on every start, even when the token comes from
  // elsewhere; a refusal is reported only when the file would have been used.
  const std::string token_path = tokenFilePath();
  const TokenFile token_file = readTokenFile(token_path.c_str());
  absl::StatusOr<FlagSet> defined =
      defineFlags(argc > 0 ? argv[0] : "halvoro-mcp", token_file.token);
  if (!defined.ok()) {
    printErr(std::string(defined.status().message()) + "\n");
    return 2;
  }
  FlagSet& flags = *defined;
  scopeTable();
  // The command line.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (absl::Status s = flags.parse(args); !s.ok()) {
    printErr(std::string(s.message()) + "\n" + flags.usage());
    return 2;
  }
  if (flags.helpRequested()) {
    printErr(flags.usage());
    return 0;
  }
  if (flags.getBool("version")) {
    const std::string line = versionText() + "\n";
    const bool written = std::fputs(line.c_str(), stdout) >= 0;
    return std::fflush(stdout) == 0 && written ? 0 : 1;
  }
  // A misspelt name would silently offer a tool less (or one too many).
  if (absl::Status s = checkToolChoice(flags); !s.ok()) {
    printErr(std::string(s.message()) + "\n");
    return 2;
  }
  if (!token_file.refusal.empty() && env("HALVORO_TOKEN").empty() &&
      !flags.given("token")) {
    printErr(token_file.refusal + "\n");
  }
  const Settings settings = settingsFrom(flags);
  const absl::StatusOr<HttpSettings> http = httpSettingsFrom(flags);
  if (!http.ok()) {
    printErr(std::string(http.status().message()) + "\n");
    return 2;
  }

  absl::StatusOr<guardrails::Policy> policy = guardrails::loadGuardrails();
  if (!policy.ok()) {
    printErr("guardrails: " + std::string(policy.status().message()) + "\n");
    return 1;
  }

  // Transport security and the lazily opened connection,
  // closed when this function returns.
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
      openChannel(settings);
  if (!channel.ok()) {
    printErr(std::string(channel.status().message()) + "\n");
    return 1;
  }
  // One client per backend service.
  const KxClients kx = kxClients(*channel);

  // The server, its tools, the scopes line.
  Server server("halvoro", kVersion);
  server.setInstructions(std::string(kInstructions));
  // Backend calls complete on the loop's thread. It goes first, waiting for
  // the calls still under way, while everything they use is still there.
  CallLoop loop;
  const ToolEnv env{
      .settings = &settings, .kx = &kx, .policy = &*policy, .loop = &loop};
  const ToolChoice choice = toolChoiceFrom(flags);
  const ToolFilter selected = selectTools(choice);
  registerTools(server, env, selected);
  if (settings.scopes != "all")
    printErr("MCP scopes: " + settings.scopes + "\n");
  if (choosesBeyondScopes(choice)) printErr(toolsLine(choice, selected) + "\n");

  if (!http->addr.empty()) {
    // Start connecting now, so that the first probe can find it ready.
    (*channel)->GetState(/*try_to_connect=*/true);
    // Backend calls may still end after serving, until the loop is gone:
    // what they report to is kept for the rest of the process.
    HttpMetrics& metrics = *new HttpMetrics(server);
    setCallObserver([&metrics](std::string_view method, double seconds) {
      metrics.backendCall(method, seconds);
    });
    HttpHooks hooks{.backend_ready =
                        [channel = *channel] {
                          return channel->GetState(/*try_to_connect=*/true) ==
                                 GRPC_CHANNEL_READY;
                        },
                    .metrics = &metrics};
    if (absl::Status s = serveHttp(server, *http, std::move(hooks)); !s.ok()) {
      printErr("MCP server error: " + std::string(s.message()) + "\n");
      return 1;
    }
    return 0;
  }

  // Serve until input ends, a signal or a failure.
  if (absl::Status s = serveStdio(server, 0, 1); !s.ok()) {
    printErr("MCP server error: " + std::string(s.message()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace halvoro::mcp
