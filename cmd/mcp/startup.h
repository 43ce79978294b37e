#ifndef HALVORO_CMD_MCP_STARTUP_H_
#define HALVORO_CMD_MCP_STARTUP_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "cmd/mcp/backend/settings.h"
#include "cmd/mcp/flags.h"
#include "cmd/mcp/http/http_settings.h"
#include "cmd/mcp/tools/selection.h"
#include "cmd/mcp/tools/trim.h"

namespace halvoro::mcp {

// Where the token is read from when neither HALVORO_TOKEN nor -token gives
// it, unless HALVORO_TOKEN_FILE names another file.
inline constexpr char kTokenFile[] = "/tmp/halvoro-token";
inline constexpr char kDefaultAddr[] = "localhost:9000";

// What the token file gave.
struct TokenFile {
  // The whole file with white space trimmed from both ends; empty when the
  // file is absent, unreadable or refused.
  std::string token = {};
  // Why the file was refused, as the whole line start-up prints (without
  // the line feed); empty when it was not. Never holds the token.
  std::string refusal = {};
};

// Reads the token file. Anyone on the machine can create a file in /tmp, so
// the file is used only when it is a regular file (a symbolic link is not
// followed) owned by the effective user and neither readable nor writable
// by group or others; otherwise it is refused, e.g. "token file
// /tmp/halvoro-token ignored: readable by other users (chmod 600 it)". A
// file that is absent or cannot be read gives nothing and no refusal. Never
// blocks (a FIFO is refused unopened for reading).
TokenFile readTokenFile(const char* path = kTokenFile);

// The token file's path: HALVORO_TOKEN_FILE when set, else kTokenFile.
std::string tokenFilePath();

// The client id and secret the program presents to the authorization server
// (settings of the environment only).
inline constexpr char kAuthClientIdEnv[] = "HALVORO_AUTH_CLIENT_ID";
inline constexpr char kAuthClientSecretEnv[] = "HALVORO_AUTH_CLIENT_SECRET";

// The value of the environment-only setting `variable` (a row of the table
// of such settings beside the flags); unset and empty read the same.
std::string envSetting(std::string_view variable);

// Whether the environment variable that gives the default of `flag` (a row
// of the flags table) is set and not empty.
bool flagVariableSet(std::string_view flag);

// The flags, each with its default taken from its environment variable when
// that is set and not empty, else from the built-in default; the token's
// last default is `file_token`, the token file's contents, and never appears
// in the usage listing. A variable that does not parse as its flag's kind (a
// duration, a count) gives InvalidArgument with the line to print before the
// usage listing, for the first such variable in the table's order.
absl::StatusOr<FlagSet> defineFlags(std::string program,
                                    std::string file_token);

// The usage listing: the flags' (FlagSet::usage()), then the settings that
// the environment alone gives, each as "  NAME" and a line of four spaces,
// a tab and its usage text. Never shows a value.
std::string usageText(const FlagSet& flags);

// The settings as parsed by `flags`.
Settings settingsFrom(const FlagSet& flags);

// The HTTP settings as parsed by `flags` (an empty address: stdio). A
// limit of 0 where one is needed, a public URL that is no http(s) URL, or a
// caller burst without a caller rate, gives InvalidArgument with the line
// to print.
absl::StatusOr<HttpSettings> httpSettingsFrom(const FlagSet& flags);

// Whether clients of 2026-07-28 get typed results: -structured-output auto
// (true) or off (false); any other value gives InvalidArgument with the
// line to print, naming the flag or its variable.
absl::StatusOr<bool> typedResultsFrom(const FlagSet& flags);

// The tool choice as parsed by `flags`; the scopes count as set when -scopes
// was given or HALVORO_MCP_SCOPES is not empty.
ToolChoice toolChoiceFrom(const FlagSet& flags);

// OK when -tools and -exclude-tools name only real tools; otherwise
// InvalidArgument with the line to print, naming the flag or, when the list
// came from the environment, the variable.
absl::Status checkToolChoice(const FlagSet& flags);

// Runs the program: the process's tuning, the settings, the backend, then
// serving over stdio or HTTP, and the end. Returns the exit status: 0 normal
// end or help, 1 start-up or serving failure, 2 a flag error.
int runMain(int argc, char** argv);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_STARTUP_H_
