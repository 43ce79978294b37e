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
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "cmd/mcp/backend/backend.h"
#include "cmd/mcp/calls/call_service.h"
#include "cmd/mcp/dispatch/server.h"
#include "cmd/mcp/http/http_server.h"
#include "cmd/mcp/http_serving.h"
#include "cmd/mcp/protocol/log.h"
#include "cmd/mcp/protocol/processors.h"
#include "cmd/mcp/stdio/stdio_server.h"
#include "cmd/mcp/stdio/wake.h"
#include "cmd/mcp/tools/guardrails.h"
#include "cmd/mcp/tools/instructions.h"
#include "cmd/mcp/tools/registry.h"
#include "cmd/mcp/tools/selection.h"
#include "cmd/mcp/trace/tracer.h"
#include "cmd/mcp/version.h"
#include "internal/config/tls.h"

namespace halvoro::mcp {
namespace {

void printErr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Standard output, when it is a pipe, to the largest size an unprivileged
// process may give it (1 MiB unless the system says otherwise). A pipe that
// cannot grow stays as it is.
void growOutputPipe() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  }
}

// The outcome of serving is `status` and every answer is written: what is
// left of the log goes out, and from now on a SIGINT or SIGTERM (during the
// teardown: calls still ending, the backend connections, the libraries' own
// shutdown) ends the program at once with `status`, never by the signal.
// How long the spans still queued at the end may take to go out.
std::chrono::nanoseconds trace_flush_bound{0};

// Traces, when the OTEL_ variables ask for them: a tracer that lives for
// the rest of the process. What is wrong with a variable is said in a
// start-up line and its default used; an exporter that cannot be made
// (unreadable trust roots) leaves traces off, said likewise.
void startTracing(std::chrono::nanoseconds flush_bound,
                  const std::string& ca_file) {
  trace::TraceSetup setup = trace::TraceSettingsFrom(
      [](const char* name) { return std::getenv(name); });
  for (const std::string& warning : setup.warnings) printErr(warning + "\n");
  if (!setup.settings) return;
  const trace::TraceSettings& s = *setup.settings;
  trace::Reporter reporter{.resource = s.resource,
                           .scope_name = "halvoro-mcp",
                           .scope_version = kVersion};
  auto given = [&](std::string_view key) {
    for (const auto& [k, v] : reporter.resource) {
      if (k == key) return true;
    }
    return false;
  };
  if (!given("service.version"))
    reporter.resource.emplace_back("service.version", kVersion);
  reporter.resource.emplace_back("telemetry.sdk.name", "halvoro-mcp");
  reporter.resource.emplace_back("telemetry.sdk.language", "cpp");
  reporter.resource.emplace_back("telemetry.sdk.version", kVersion);
  absl::StatusOr<std::unique_ptr<trace::Exporter>> exporter =
      trace::Exporter::Create(s, std::move(reporter), ca_file,
                              [](std::string_view line) { logLine(line); });
  if (!exporter.ok()) {
    printErr("traces are off: " + std::string(exporter.status().message()) +
             "\n");
    return;
  }
  trace_flush_bound = flush_bound;
  trace::Install(new trace::Tracer(s.sampler, s.ratio, *std::move(exporter)));
}

int endServing(int status) {
  if (trace::Tracer* tracer = trace::Active()) {
    tracer->exporter()->shutdown(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            trace_flush_bound));
  }
  stopLogWriter();
  endOnSignal(status);
  return status;
}

// How start-up ends before serving: the exit status, and the text written
// to standard error first (whole lines).
struct Stop {
  int status = 1;
  std::string text = {};
};

// Tuning of the process as a whole, before anything else runs.
void tuneProcess() {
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
}

// Everything the command line and the environment settle, before anything
// is built; read-only afterwards.
struct Startup {
  FlagSet flags;
  Settings settings = {};
  HttpSettings http = {};
  bool typed_results = true;
  guardrails::Policy policy = {};
  // From the environment alone: the roots that TLS clients other than the
  // backend's trust, and the endpoint's own credentials.
  EndpointCredentials credentials = {};

  bool overHttp() const { return !http.addr.empty(); }
};

// The token file, the environment and the command line, read and checked.
// Sets `*out` and gives nullopt when the program goes on to serve.
std::optional<Stop> readStartup(int argc, char** argv,
                                std::optional<Startup>* out) {
  // The settings' defaults and the registry's name tables.
  // The token file is read on every start, even when the token comes from
  // elsewhere; a refusal is reported only when the file would have been used.
  const std::string token_path = tokenFilePath();
  const TokenFile token_file = readTokenFile(token_path.c_str());
  absl::StatusOr<FlagSet> defined =
      defineFlags(argc > 0 ? argv[0] : "halvoro-mcp", token_file.token);
  if (!defined.ok()) {
    return Stop{2, std::string(defined.status().message()) + "\n"};
  }
  FlagSet& flags = *defined;
  scopeTable();
  // The command line.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (absl::Status s = flags.parse(args); !s.ok()) {
    return Stop{2, std::string(s.message()) + "\n" + usageText(flags)};
  }
  if (flags.helpRequested()) return Stop{0, usageText(flags)};
  if (flags.getBool("version")) {
    const std::string line = versionText() + "\n";
    const bool written = std::fputs(line.c_str(), stdout) >= 0;
    return Stop{std::fflush(stdout) == 0 && written ? 0 : 1};
  }
  // A misspelt name would silently offer a tool less (or one too many).
  if (absl::Status s = checkToolChoice(flags); !s.ok()) {
    return Stop{2, std::string(s.message()) + "\n"};
  }
  if (!token_file.refusal.empty() && !flagVariableSet("token") &&
      !flags.given("token")) {
    printErr(token_file.refusal + "\n");
  }
  const absl::StatusOr<bool> typed_results = typedResultsFrom(flags);
  if (!typed_results.ok()) {
    return Stop{2, std::string(typed_results.status().message()) + "\n"};
  }
  const Settings settings = settingsFrom(flags);
  const absl::StatusOr<HttpSettings> http = httpSettingsFrom(flags);
  if (!http.ok()) {
    return Stop{2, std::string(http.status().message()) + "\n"};
  }

  absl::StatusOr<guardrails::Policy> policy = guardrails::loadGuardrails();
  if (!policy.ok()) {
    return Stop{1,
                "guardrails: " + std::string(policy.status().message()) + "\n"};
  }
  out->emplace(Startup{
      .flags = std::move(flags),
      .settings = settings,
      .http = *http,
      .typed_results = *typed_results,
      .policy = *std::move(policy),
      .credentials = {.ca_file = envSetting(config::kCAFileEnv),
                      .client_id = envSetting(kAuthClientIdEnv),
                      .client_secret = envSetting(kAuthClientSecretEnv)}});
  return std::nullopt;
}

// The process's memory and signals for the transport that serves.
void prepareServing(const Startup& startup) {
  // The one transport that serves.
  const bool over_http = startup.overHttp();
  // Over stdio, from here to the end a signal is counted, not fatal: one
  // during start-up ends serving as soon as it starts, one during the
  // teardown ends the program with the outcome (see endServing()). Over
  // HTTP the listener takes the signals once it exists: held here, one
  // that came before would be forgotten.
  if (!over_http) holdEndSignals();
  // Over HTTP, large bodies are freed on several serving threads, and
  // their arena keeps what lies at its top up to the trim threshold
  // (malloc_trim() reaches only the main arena's): a burst of bodies would
  // leave tens of MiB behind.
  if (over_http) mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // Over HTTP, the serving threads, the threads that take completions and
  // gRPC's build and free answers at the same time: two arenas for all of
  // them are locked on every allocation from several CPUs at once (a third
  // of the CPU of a backend call at 4 threads). glibc's own default of
  // arenas, by the processors we may use; each is trimmed to 4 MiB as above.
  // glibc fixes the limit when it first needs an arena beside the main
  // one: this must come before any other thread allocates.
  if (over_http) mallopt(M_ARENA_MAX, 8 * static_cast<int>(usableProcessors()));
}

// The backend: its connections and a client per service on each.
struct Backend {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<KxClients> kx;
};

// Opens `lanes` connections (lazily: nothing waits for the server).
std::optional<Stop> openBackend(const Settings& settings, int lanes,
                                Backend* out) {
  // Transport security and the lazily opened connections,
  // closed when the backend goes.
  std::vector<std::shared_ptr<grpc::Channel>>& channels = out->channels;
  for (int i = 0; i < lanes; ++i) {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        openChannel(settings, /*own_connection=*/lanes > 1);
    if (!channel.ok()) {
      return Stop{1, std::string(channel.status().message()) + "\n"};
    }
    channels.push_back(*std::move(channel));
  }
  // One client per backend service and connection.
  for (const std::shared_ptr<grpc::Channel>& channel : channels)
    out->kx.push_back(kxClients(channel));
  return std::nullopt;
}

// Serves over HTTP until a signal or a failure; gives the exit status.
int serveOverHttp(const Server& server, CallService& calls,
                  const Startup& startup,
                  const std::shared_ptr<grpc::Channel>& channel) {
  const FlagSet& flags = startup.flags;
  absl::StatusOr<std::unique_ptr<HttpServing>> serving =
      makeHttpServing(server, startup.http, channel,
                      std::chrono::duration_cast<std::chrono::seconds>(
                          flags.getDuration("auth-keys-max-age")),
                      startup.credentials);
  if (!serving.ok()) {
    printErr("-http-auth " + flags.get("http-auth") + ": " +
             std::string(serving.status().message()) + "\n");
    return 2;
  }
  if (absl::Status s =
          serveHttp(server, calls, startup.http, (*serving)->hooks);
      !s.ok()) {
    printErr("MCP server error: " + std::string(s.message()) + "\n");
    return endServing(1);
  }
  return endServing(0);
}

// Serves over stdio until input ends, a signal or a failure; gives the exit
// status.
int serveOverStdio(const Server& server, CallService& calls) {
  if (absl::Status s = serveStdio(server, calls, 0, 1); !s.ok()) {
    printErr("MCP server error: " + std::string(s.message()) + "\n");
    return endServing(1);
  }
  return endServing(0);
}

// Builds the backend, the server and its tools, and serves over the
// transport `startup` names; gives the exit status.
int serve(const Startup& startup) {
  const bool over_http = startup.overHttp();
  const Settings& settings = startup.settings;
  const HttpSettings* http = &startup.http;
  // Over HTTP, a lane of backend calls for each serving thread, each with a
  // connection of its own (gRPC reads and writes a connection on one thread
  // at a time: one for all would be one core's worth of backend calls), and
  // a thread to take their completions for every two of them (see
  // CallLoop): a completion is about a third of a backend call's work, and
  // with as many of those threads as serving threads the two kinds took
  // turns on the same processors (more CPU a call, fewer calls a second).
  const int lanes = over_http ? static_cast<int>(servingThreads(*http)) : 1;
  const int completion_threads = (lanes + 1) / 2;
  Backend backend;
  if (std::optional<Stop> stop = openBackend(settings, lanes, &backend)) {
    printErr(stop->text);
    return stop->status;
  }

  // The server, its tools, the scopes line.
  Server server("halvoro", kVersion);
  server.setInstructions(std::string(kInstructions));
  server.setTypedResults(startup.typed_results);
  // The tool calls that wait on the backend: over HTTP a call that finds
  // every place taken is refused (503); over stdio the reader runs it
  // itself.
  CallService calls(over_http ? QueueLimits{.in_progress = http->max_calls,
                                            .waiting = http->max_waiting}
                              : QueueLimits{},
                    over_http ? Overload::kRefuse : Overload::kRunOnCaller);
  // Backend calls complete on the loop's threads. It goes first, waiting
  // for the calls still under way, while everything they use is still there.
  CallLoop loop(completion_threads);
  const ToolEnv env{.settings = &settings,
                    .kx = backend.kx,
                    .policy = &startup.policy,
                    .loop = &loop};
  const ToolChoice choice = toolChoiceFrom(startup.flags);
  const ToolFilter selected = selectTools(choice);
  registerTools(server, env, selected);
  if (settings.scopes != "all")
    printErr("MCP scopes: " + settings.scopes + "\n");
  if (choosesBeyondScopes(choice)) printErr(toolsLine(choice, selected) + "\n");

  if (over_http) {
    return serveOverHttp(server, calls, startup, backend.channels.front());
  }
  return serveOverStdio(server, calls);
}

}  // namespace

int runMain(int argc, char** argv) {
  tuneProcess();
  std::optional<Startup> startup;
  if (std::optional<Stop> stop = readStartup(argc, argv, &startup)) {
    printErr(stop->text);
    return stop->status;
  }
  startTracing(startup->http.drain, startup->credentials.ca_file);
  prepareServing(*startup);
  return serve(*startup);
}

}  // namespace halvoro::mcp
