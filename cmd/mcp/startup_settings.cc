/*
 * Turns the token file, the environment and the flags into the values the program starts with. Two
 * constant tables drive it: kFlags gives each flag its variable, kind and default, and
 * kEnvironment lists the settings that have no flag. The token file has to be read first, because
 * its contents go into defineFlags() as the token's last default. The FlagSet made there, once
 * parsed, is what the later functions read to build the backend, HTTP and tool settings. Unusable
 * values come back as InvalidArgument with the line to print; nothing here prints or exits.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/mcp/duration.h"
#include "cmd/mcp/http/http_server.h"
#include "cmd/mcp/protocol/processors.h"
#include "cmd/mcp/startup.h"
#include "cmd/mcp/tools/guardrails.h"
#include "cmd/mcp/tools/selection.h"
#include "cmd/mcp/tools/task_ref.h"
#include "internal/config/quote.h"
#include "internal/config/tls.h"

namespace halvoro::mcp {
namespace {

// The value of an environment variable; unset and empty read the same.
std::string env(const char* name) {
  // getenv() returns a pointer into the environment, or null for an unset name. The text is copied
  // at once, so the caller's string does not depend on later changes to the environment.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Shared by the check of an opened file and by the case where the file could not be opened at all.
// It suggests removal rather than chmod, since only the owner (or root) can change the mode.
std::string ownerProblem(const struct stat& st) {
  return "owned by another user (uid " + std::to_string(st.st_uid) +
         "; have it removed, or set HALVORO_TOKEN)";
}

// Why an opened token file must not be used; empty when it may. Anyone can
// create files in /tmp: a file someone else planted would choose whose
// identity we act under, and one others can read gives the token away.
std::string tokenFileProblem(const struct stat& st) {
  // The order decides which reason is given, as only the first is reported. Type and owner come
  // before the mode because the chmod advice helps only for a regular file of our own. For a file
  // we own, mode 0600 passes, 0640 and 0666 are "readable", and 0620 is "writable".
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
  // Collects the file in pieces of up to 4096 bytes, since read() may return fewer bytes than
  // asked for. A file of 5000 bytes typically takes three calls: 4096, 904, then 0 for the end.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts read() before any data came is no failure, so the call is repeated.
    // This test must stand before the next one, which takes the remaining negative results as
    // errors.
    if (n < 0 && errno == EINTR) continue;
    // What was read so far is dropped, so a caller never takes the first part of a token for the
    // whole.
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// There are three outcomes: a token, a refusal, or both empty. The token is filled in only when no
// problem was found, so a refusal never comes with a token. A file that passes the checks but
// fails while being read ends as both empty, like an absent one.
TokenFile readTokenFile(const char* path) {
  TokenFile out;
  std::string problem;
  struct stat st;
  // No symbolic links; and O_NONBLOCK, so a FIFO cannot hang start-up.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, open() fails with ELOOP when the last part of the path is a symbolic link.
    // errno has to be looked at before the lstat() below, which may overwrite it. An absent file
    // fails lstat() too and leaves no problem; so does a file of our own that we may not open.
    if (errno == ELOOP) {
      problem = "a symbolic link (replace it with a file of mode 600)";
    } else if (::lstat(path, &st) == 0 && st.st_uid != ::geteuid()) {
      // Unreadable to us, and in the way of a file of our own.
      problem = ownerProblem(st);
    }
  } else {
    // The checks look at the file that was opened, not at the path again.
    if (::fstat(fd, &st) == 0) {
      // fstat() describes the very file that readAll() will read. A second look at the path could
      // describe another file, put there in between.
      problem = tokenFileProblem(st);
      if (problem.empty()) {
        // Trimming removes the line feed that editors and echo leave at the end, which is no part
        // of the token. A file holding only white space therefore gives an empty token and no
        // refusal.
        if (std::optional<std::string> text = readAll(fd))
          out.token = trimSpace(*text);
      }
    }
    ::close(fd);
  }
  // Both the failed open and the failed check end here, so the two kinds of refusal read alike.
  // The path printed is the one passed in, which need not be the default.
  if (!problem.empty())
    out.refusal = std::string("token file ") + path + " ignored: " + problem;
  return out;
}

namespace {

// A flag's default: a string, a bool, a duration or a count.
using FlagDefault =
    std::variant<std::string_view, bool, std::chrono::nanoseconds, uint64_t>;

// One flag: its name, the environment variable that gives its default
// (empty: none), the default when that variable is unset or empty, and its
// usage line. The kind of the default is the kind of the flag.
struct FlagRow {
  std::string_view flag = {};
  std::string_view variable = {};
  // The alternative held here, not the text of the value, picks the parser in envDefault() and the
  // define call in defineFlags(). That is why the table spells out types such as uint64_t{0}. A
  // row that leaves it out is a string flag with an empty default.
  FlagDefault def = std::string_view();
  std::string_view usage = {};
  // The token: without its variable, its default is the token file's
  // contents; no default of it is ever shown in the usage listing.
  bool secret = false;
};

// Every flag. A variable that does not parse as its flag's kind stops
// start-up, the first in this order: "invalid value "x" for HALVORO_...:
// parse error". A bool variable is true for exactly "1" or "true".
constexpr FlagRow kFlags[] = {
    {.flag = "addr",
     .variable = "HALVORO_ADDR",
     .def = std::string_view(kDefaultAddr),
     .usage = "Halvoro gRPC address"},
    {.flag = "token",
     .variable = "HALVORO_TOKEN",
     .usage = "Auth token",
     .secret = true},
    {.flag = "insecure",
     .variable = "HALVORO_INSECURE",
     .def = false,
     .usage = "Skip TLS verification"},
    {.flag = "scopes",
     .variable = "HALVORO_MCP_SCOPES",
     .def = std::string_view("all"),
     .usage = "Comma-separated scopes: all, read, write, admin, git, tasks, "
              "pipelines, messages, docs"},
    {.flag = "agent-id",
     .variable = "HALVORO_AGENT_ID",
     .usage = "Agent ID for quota tracking"},
    {.flag = "call-timeout",
     .variable = "HALVORO_CALL_TIMEOUT",
     .def = std::chrono::nanoseconds(kDefaultCallTimeout),
     .usage = "Deadline of each backend call (0 for none)"},
    {.flag = "tools",
     .variable = "HALVORO_MCP_TOOLS",
     .usage = "Comma-separated tool names to offer (added to -scopes when it "
              "is set)"},
    {.flag = "exclude-tools",
     .variable = "HALVORO_MCP_EXCLUDE_TOOLS",
     .usage = "Comma-separated tool names to leave out"},
    {.flag = "read-only",
     .variable = "HALVORO_READ_ONLY",
     .def = false,
     .usage = "Offer only read-only tools"},
    {.flag = "structured-output",
     .variable = "HALVORO_STRUCTURED_OUTPUT",
     .def = std::string_view("auto"),
     .usage = "Typed tool results (outputSchema, structuredContent) for "
              "2026-07-28 clients: auto or off"},
    {.flag = "version", .def = false, .usage = "Print the version and exit"},
    // Serving over HTTP.
    {.flag = "http",
     .variable = "HALVORO_HTTP_ADDR",
     .usage = "Serve MCP over HTTP at host:port instead of stdio (port 0: a "
              "free port)"},
    {.flag = "http-public-url",
     .variable = "HALVORO_HTTP_PUBLIC_URL",
     .usage = "The URL clients use for the HTTP endpoint (https://host/mcp)"},
    {.flag = "auth-servers",
     .variable = "HALVORO_AUTH_SERVERS",
     .usage = "Comma-separated authorization servers that issue the "
              "endpoint's tokens"},
    {.flag = "http-allowed-origins",
     .variable = "HALVORO_HTTP_ALLOWED_ORIGINS",
     .usage = "Comma-separated origins accepted besides loopback ones"},
    {.flag = "http-allowed-hosts",
     .variable = "HALVORO_HTTP_ALLOWED_HOSTS",
     .usage = "Comma-separated Host names accepted besides loopback ones"},
    {.flag = "http-header-timeout",
     .variable = "HALVORO_HTTP_HEADER_TIMEOUT",
     .def = std::chrono::nanoseconds(kDefaultHeaderTimeout),
     .usage = "Longest time to read a request's header"},
    {.flag = "http-body-timeout",
     .variable = "HALVORO_HTTP_BODY_TIMEOUT",
     .def = std::chrono::nanoseconds(kDefaultBodyTimeout),
     .usage = "Longest time to read a request's body or write an answer"},
    {.flag = "http-idle-timeout",
     .variable = "HALVORO_HTTP_IDLE_TIMEOUT",
     .def = std::chrono::nanoseconds(kDefaultIdleTimeout),
     .usage = "Longest idle time of a kept-alive connection"},
    {.flag = "http-drain",
     .variable = "HALVORO_HTTP_DRAIN",
     .def = std::chrono::nanoseconds(kDefaultDrain),
     .usage = "How long requests in flight may finish after SIGTERM"},
    {.flag = "http-max-body",
     .variable = "HALVORO_HTTP_MAX_BODY",
     .def = uint64_t{kDefaultMaxBody},
     .usage = "Largest HTTP request body in bytes"},
    {.flag = "http-max-body-memory",
     .variable = "HALVORO_HTTP_MAX_BODY_MEMORY",
     .def = uint64_t{kDefaultMaxBodyMemory},
     .usage = "Most bytes held at once across all HTTP connections for "
              "request bodies, answers and grown buffers"},
    {.flag = "http-max-connections",
     .variable = "HALVORO_HTTP_MAX_CONNECTIONS",
     .def = uint64_t{kDefaultMaxConnections},
     .usage = "Most HTTP connections open at once"},
    {.flag = "http-max-calls",
     .variable = "HALVORO_HTTP_MAX_CALLS",
     .def = uint64_t{kDefaultMaxCalls},
     .usage = "Most backend calls in progress across HTTP callers"},
    {.flag = "http-max-waiting",
     .variable = "HALVORO_HTTP_MAX_WAITING",
     .def = uint64_t{kDefaultMaxWaiting},
     .usage = "Most HTTP tool calls waiting for a place"},
    {.flag = "http-threads",
     .variable = "HALVORO_HTTP_THREADS",
     .def = uint64_t{kDefaultThreads},
     .usage = "Threads serving HTTP connections (0: one for each processor "
              "this process may use)"},
    {.flag = "http-auth",
     .variable = "HALVORO_HTTP_AUTH",
     .def = std::string_view("forward"),
     .usage = "What HTTP callers' tokens are checked for: forward (their "
              "form; the backend judges them), jwt or introspect"},
    {.flag = "http-backend-token",
     .variable = "HALVORO_HTTP_BACKEND_TOKEN",
     .def = std::string_view("exchange"),
     .usage = "With -http-auth jwt or introspect, what the backend calls "
              "carry: exchange (a token issued for the backend in exchange "
              "for the caller's) or forward (the caller's, when its aud names "
              "the backend too)"},
    {.flag = "backend-audience",
     .variable = "HALVORO_BACKEND_AUDIENCE",
     .usage = "The Halvoro server's resource identifier, that its tokens "
              "name (with -http-auth jwt or introspect)"},
    {.flag = "auth-keys-max-age",
     .variable = "HALVORO_AUTH_KEYS_MAX_AGE",
     .def = std::chrono::nanoseconds(std::chrono::hours(1)),
     .usage = "Longest time an authorization server's signing keys are used "
              "before they are fetched again (their Cache-Control max-age "
              "may make it shorter)"},
    {.flag = "auth-scope-prefix",
     .variable = "HALVORO_AUTH_SCOPE_PREFIX",
     .usage = "What a token's scope names a tool scope with (halvoro: gives "
              "halvoro:tasks)"},
    {.flag = "auth-default-scopes",
     .variable = "HALVORO_AUTH_DEFAULT_SCOPES",
     .def = std::string_view("read"),
     .usage = "Comma-separated scopes, as -scopes names them, that a 401 "
              "tells clients to ask for first (with -auth-scope-prefix)"},
    {.flag = "http-caller-rate",
     .variable = "HALVORO_HTTP_CALLER_RATE",
     .def = uint64_t{0},
     .usage = "Tool calls a second each HTTP caller may make (0: no limit)"},
    {.flag = "http-caller-burst",
     .variable = "HALVORO_HTTP_CALLER_BURST",
     .def = uint64_t{0},
     .usage = "Tool calls an HTTP caller may make at once beyond its rate "
              "(0: as many as the rate)"},
};

// The environment-only settings read at start-up, beside those read by what
// they configure (config::kCAFileEnv, config::kTLSVerifyEnv,
// guardrails::kPolicyEnv, kProjectEnv).
constexpr char kTokenFileEnv[] = "HALVORO_TOKEN_FILE";

// One setting that the environment alone gives: no flag has it. The value
// is never shown.
struct EnvRow {
  std::string_view variable = {};
  std::string_view usage = {};
};

// Every such setting, by name. Those read here are read once, at start-up,
// through envSetting(); the others by what they configure, by the same name.
constexpr EnvRow kEnvironment[] = {
    {.variable = kAuthClientIdEnv,
     .usage = "The HTTP endpoint's own client id at the authorization "
              "servers, for -http-auth introspect and token exchange"},
    {.variable = kAuthClientSecretEnv, .usage = "The secret of that client id"},
    {.variable = config::kCAFileEnv,
     .usage = "PEM file whose certificates are the only trusted roots "
              "(otherwise the system's), for the backend, the authorization "
              "servers and the trace receiver"},
    {.variable = guardrails::kPolicyEnv,
     .usage = "Policy file that guardrail_check consults"},
    {.variable = kProjectEnv,
     .usage = "Project within which short task references are resolved "
              "(read at each use)"},
    {.variable = config::kTLSVerifyEnv,
     .usage = "false (or 0, f, F, FALSE, False) turns certificate "
              "verification off, unless a CA file is set"},
    {.variable = kTokenFileEnv,
     .usage = "The token file's path (default \"/tmp/halvoro-token\")"},
};

// The variable that gives the default of `flag`; the flag must be in kFlags.
std::string variableOf(std::string_view flag) {
  // A linear search is enough for a table this small. Callers use the result to name the variable
  // in messages or to look it up in the environment.
  for (const FlagRow& row : kFlags) {
    if (row.flag == flag) return std::string(row.variable);
  }
  // A flag that is not in the table gives the same empty string as a row without a variable, such
  // as version, so a caller cannot tell the two apart.
  return "";
}

// A flag's default as defineFlags() gives it: a FlagDefault whose string is
// held rather than viewed.
using FlagValue =
    std::variant<std::string, bool, std::chrono::nanoseconds, uint64_t>;

// Keeps the kind: a bool stays a bool and a count stays a count, so defineFlags() can pick the
// define call from the result alone.
FlagValue valueOf(const FlagDefault& def) {
  return std::visit(
      [](const auto& v) -> FlagValue {
        // The string needs a branch of its own because std::string is built from a string_view
        // only explicitly; returning v would not convert to FlagValue. The other alternatives are
        // the same types in both variants.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                     std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      def);
}

// The default of `row`'s flag: its variable's value when set and not empty,
// else the row's own default; `file_token` is the secret's. InvalidArgument,
// with the line to print, when the variable does not parse.
absl::StatusOr<FlagValue> envDefault(const FlagRow& row,
                                     const std::string& file_token) {
  // A string_view does not promise a terminating zero, so the name is copied into a std::string
  // before it goes to getenv(). The temporary lives until the end of this statement, which is long
  // enough for env().
  const std::string text =
      row.variable.empty() ? "" : env(std::string(row.variable).c_str());
  // This is where the order of sources is settled. A non-empty HALVORO_TOKEN goes on below and
  // wins over the token file; without it the secret row takes file_token, which may itself be
  // empty. An empty variable counts as unset, so it cannot be used to clear a default such as
  // "all".
  if (text.empty()) {
    return row.secret ? FlagValue(file_token) : valueOf(row.def);
  }
  // The message quotes the variable's value. The token's row is a string, and strings are returned
  // below without using this status, so a token does not get into it; a secret row of another kind
  // would.
  const absl::Status bad = absl::InvalidArgumentError(
      "invalid value " + config::Quote(text) + " for " +
      std::string(row.variable) + ": parse error");
  if (std::holds_alternative<bool>(row.def)) {
    // No text is an error here: "1" and "true" give true, and anything else, such as "0" or "yes",
    // gives false.
    return FlagValue(text == "1" || text == "true");
  }
  if (std::holds_alternative<std::chrono::nanoseconds>(row.def)) {
    std::optional<std::chrono::nanoseconds> d = parseDuration(text);
    // Negative durations are refused for every duration flag, but zero passes, since for
    // call-timeout it means no deadline. The HTTP timeouts that need more than zero are checked
    // later, in httpSettingsFrom().
    if (!d || d->count() < 0) return bad;
    return FlagValue(*d);
  }
  if (std::holds_alternative<uint64_t>(row.def)) {
    uint64_t n = 0;
    // SimpleAtoi() accepts a leading plus sign, so "+5" has to be refused separately. It fails by
    // itself on "-5", on "5x" and on a number too large for 64 bits. Reading text[0] is fine
    // because an empty text has already returned above.
    if (text[0] == '+' || !absl::SimpleAtoi(text, &n)) return bad;
    return FlagValue(n);
  }
  return FlagValue(text);
}

}  // namespace

std::string envSetting(std::string_view variable) {
  // Only names listed in kEnvironment are looked up. A new setting read through this function
  // needs its row first, or it reads as empty even when it is set; the row also puts it in the
  // usage listing.
  for (const EnvRow& row : kEnvironment) {
    if (row.variable == variable) return env(std::string(variable).c_str());
  }
  return "";
}

bool flagVariableSet(std::string_view flag) {
  // Asks the environment again and tells only whether there is text, not what it means.
  // HALVORO_INSECURE=0 makes this true for "insecure", although the flag's default is then false.
  return !env(variableOf(flag).c_str()).empty();
}

std::string tokenFilePath() {
  std::string path = envSetting(kTokenFileEnv);
  return path.empty() ? std::string(kTokenFile) : path;
}

std::string usageText(const FlagSet& flags) {
  std::string text = flags.usage();
  text.append("Environment variables without a flag:\n");
  // Only names and usage texts from the table are written; the variables themselves are not read
  // here, so the client secret cannot end up in the listing.
  for (const EnvRow& row : kEnvironment) {
    text.append("  ");
    text.append(row.variable);
    text.append("\n    \t");
    text.append(row.usage);
    text.push_back('\n');
  }
  return text;
}

absl::StatusOr<FlagSet> defineFlags(std::string program,
                                    std::string file_token) {
  // Every variable is read before any flag is defined: a bad one stops
  // start-up, as the same value given as a flag would.
  std::vector<FlagValue> defaults;
  // Fills defaults in the table's order, one entry for each row, so that defaults[i] belongs to
  // kFlags[i] in the loop below. Returning at the first failure is what makes the first bad
  // variable in that order the one reported.
  for (const FlagRow& row : kFlags) {
    absl::StatusOr<FlagValue> def = envDefault(row, file_token);
    if (!def.ok()) return def.status();
    defaults.push_back(*std::move(def));
  }
  FlagSet flags(std::move(program));
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    const FlagRow& row = kFlags[i];
    std::string name(row.flag), usage(row.usage);
    // The alternative in the value picks the define call at compile time: for call-timeout it
    // holds nanoseconds, so defineDuration() is called. Just one branch exists for each type, so
    // name and usage are moved from once.
    std::visit(
        [&](const auto& def) {
          using D = std::decay_t<decltype(def)>;
          if constexpr (std::is_same_v<D, bool>) {
            flags.defineBool(std::move(name), def, std::move(usage));
          } else if constexpr (std::is_same_v<D, std::chrono::nanoseconds>) {
            flags.defineDuration(std::move(name), def, std::move(usage));
          } else if constexpr (std::is_same_v<D, uint64_t>) {
            flags.defineCount(std::move(name), def, std::move(usage));
          } else {
            // The secret mark is passed on for string flags only, so a secret row has to be a
            // string row.
            flags.defineString(std::move(name), def, std::move(usage),
                               row.secret);
          }
        },
        defaults[i]);
  }
  return flags;
}

Settings settingsFrom(const FlagSet& flags) {
  // Flags are looked up by their names as text, so the compiler does not catch a misspelt one:
  // each name here must match a row of kFlags. The same holds for the functions below.
  return {.addr = flags.get("addr"),
          .token = flags.get("token"),
          .insecure = flags.getBool("insecure"),
          .scopes = flags.get("scopes"),
          .agent_id = flags.get("agent-id"),
          .call_timeout = flags.getDuration("call-timeout")};
}

// Copies the flags first, then checks them one after another and returns at the first problem, so
// the order of the checks decides which message is shown. The checks also run when -http is empty:
// a bad HTTP value is refused here whatever the address.
absl::StatusOr<HttpSettings> httpSettingsFrom(const FlagSet& flags) {
  // Splits at commas, trims each part and drops the empty ones: " a, ,b," gives "a" and "b", and
  // an empty text gives an empty list. The parts are views into text, so they are copied into the
  // strings returned.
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
                 .threads = flags.getCount("http-threads"),
                 .scope_prefix = flags.get("auth-scope-prefix"),
                 .default_scopes = list(flags.get("auth-default-scopes")),
                 .caller_rate = flags.getCount("http-caller-rate"),
                 .caller_burst = flags.getCount("http-caller-burst")};
  // The value "forward" passes through without an assignment, so it relies on HttpSettings
  // starting out with HttpAuth::kForward. Any other unknown word is refused instead of falling
  // back to a mode nobody chose.
  const std::string auth = flags.get("http-auth");
  if (auth == "jwt") {
    s.auth = HttpAuth::kJwt;
  } else if (auth == "introspect") {
    s.auth = HttpAuth::kIntrospect;
  } else if (auth != "forward") {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid value ", config::Quote(auth),
                     " for -http-auth: must be forward, jwt or introspect"));
  }
  // The test looks at the split list, not the flag's text, so -auth-servers "," counts as giving
  // no server. With forward neither setting is needed here.
  if (s.auth != HttpAuth::kForward &&
      (s.public_url.empty() || s.auth_servers.empty())) {
    return absl::InvalidArgumentError(
        absl::StrCat("-http-auth ", auth,
                     " needs -http-public-url (the audience tokens must name) "
                     "and -auth-servers (their issuers)"));
  }
  // "all" is let through by name, beside what isScopeName() accepts. The message quotes both the
  // whole list and the scope at fault, since a long list alone would not show which entry is
  // wrong. An empty list passes.
  for (const std::string& scope : s.default_scopes) {
    if (scope != "all" && !isScopeName(scope)) {
      const std::string given = flags.given("auth-default-scopes")
                                    ? "-auth-default-scopes"
                                    : variableOf("auth-default-scopes");
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid value ", config::Quote(flags.get("auth-default-scopes")),
          " for ", given, ": ", config::Quote(scope), " is not a scope"));
    }
  }
  // As with -http-auth, the default word "exchange" leaves the field as HttpSettings starts it. An
  // unknown word is refused even when -http-auth is forward, where the setting has no use.
  const std::string backend_token = flags.get("http-backend-token");
  if (backend_token == "forward") {
    s.backend_token = HttpBackendToken::kForward;
  } else if (backend_token != "exchange") {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid value ", config::Quote(backend_token),
                     " for -http-backend-token: must be exchange or forward"));
  }
  s.backend_audience = flags.get("backend-audience");
  // A token issued for this endpoint is never passed on as it is: the
  // backend gets one issued for it.
  if (s.auth != HttpAuth::kForward && s.backend_audience.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "-http-auth ", auth,
        " needs -backend-audience (the Halvoro server's resource identifier): "
        "with -http-backend-token exchange (the default) each caller's token "
        "is exchanged for one issued for it; with forward, only tokens whose "
        "aud names both this endpoint and the Halvoro server are taken"));
  }
  // A burst is what a caller may make beyond its rate: without a rate it
  // would silently limit nothing.
  if (s.caller_burst > 0 && s.caller_rate == 0) {
    // Names the setting as the user wrote it. With a burst of 3 and no rate, the line starts with
    // "-http-caller-burst 3" when the flag was given, and with "HALVORO_HTTP_CALLER_BURST=3" when
    // it came from the environment.
    const std::string burst =
        flags.given("http-caller-burst")
            ? "-http-caller-burst " + flags.get("http-caller-burst")
            : variableOf("http-caller-burst") + "=" +
                  flags.get("http-caller-burst");
    return absl::InvalidArgumentError(
        burst +
        " needs -http-caller-rate above 0 (a burst is allowed beyond a rate)");
  }
  // This has to follow the check above, which tells a burst the user asked for from one filled in
  // here. A rate of 5 with no burst gives a burst of 5; with both at 0 nothing changes and callers
  // have no limit.
  if (s.caller_rate > 0 && s.caller_burst == 0) s.caller_burst = s.caller_rate;
  // Only settings for which 0 is refused are listed. http-max-waiting, http-drain and http-threads
  // are left out, so 0 is accepted for them.
  for (const char* name :
       {"http-max-body", "http-max-connections", "http-max-calls",
        "http-header-timeout", "http-body-timeout", "http-idle-timeout"}) {
    // The name tells the kind: those containing "timeout" are duration flags and the rest are
    // counts. A duration added to this list under a name without that word would be read with the
    // wrong getter.
    const bool zero = absl::StrContains(name, "timeout")
                          ? flags.getDuration(name).count() == 0
                          : flags.getCount(name) == 0;
    if (zero) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid value ", config::Quote(flags.get(name)),
                       " for -", name, ": must be above 0"));
    }
  }
  // There is no condition on -http-auth, so this applies in forward mode too. 999ms is refused and
  // 1s is accepted.
  if (flags.getDuration("auth-keys-max-age") < std::chrono::seconds(1)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid value ", config::Quote(flags.get("auth-keys-max-age")),
        " for -auth-keys-max-age: must be at least 1s"));
  }
  // Otherwise a single body of the largest allowed size could not fit in the memory shared by all
  // connections. With a largest body of 1000, a value of 999 is refused and 1000 passes. As
  // max_body is known to be above 0 by now, a memory limit of 0 is refused here as well.
  if (s.max_body_memory < s.max_body) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid value ", config::Quote(flags.get("http-max-body-memory")),
        " for -http-max-body-memory: must be at least -http-max-body (",
        s.max_body, ")"));
  }
  // An empty URL passes, since it is required only for jwt and introspect, which were checked
  // above. Only the start of the text is compared: "host/mcp" is refused for its missing scheme,
  // and the rest is not examined here.
  if (!s.public_url.empty() && !absl::StartsWith(s.public_url, "https://") &&
      !absl::StartsWith(s.public_url, "http://")) {
    return absl::InvalidArgumentError(
        "invalid -http-public-url: not an http:// or https:// URL");
  }
  return s;
}

absl::StatusOr<bool> typedResultsFrom(const FlagSet& flags) {
  const std::string value = flags.get("structured-output");
  // The words are compared exactly, so "Auto" or "true" is an error rather than a guess at what
  // was meant.
  if (value == "auto") return true;
  if (value == "off") return false;
  const std::string source = flags.given("structured-output")
                                 ? "-structured-output"
                                 : variableOf("structured-output");
  return absl::InvalidArgumentError(
      absl::StrCat("invalid value ", config::Quote(value), " for ", source,
                   ": must be auto or off"));
}

ToolChoice toolChoiceFrom(const FlagSet& flags) {
  // scopes_set is needed because the scopes text alone cannot tell a choice from the default: it
  // reads "all" both when nothing was set and when the user asked for "all". The environment is
  // asked directly, since by now its value has become the flag's default and given() does not
  // cover it.
  return {.scopes = flags.get("scopes"),
          .scopes_set = flags.given("scopes") ||
                        !env(variableOf("scopes").c_str()).empty(),
          .tools = flags.get("tools"),
          .exclude = flags.get("exclude-tools"),
          .read_only = flags.getBool("read-only")};
}

absl::Status checkToolChoice(const FlagSet& flags) {
  // The second argument is the name under which the list was given, for the message. -tools is
  // checked first and a failure ends the check, so with mistakes in both lists the one in -tools
  // is reported.
  if (absl::Status s =
          checkToolNames(flags.get("tools"),
                         flags.given("tools") ? "-tools" : variableOf("tools"));
      !s.ok()) {
    return s;
  }
  return checkToolNames(flags.get("exclude-tools"),
                        flags.given("exclude-tools")
                            ? "-exclude-tools"
                            : variableOf("exclude-tools"));
}

}  // namespace halvoro::mcp
