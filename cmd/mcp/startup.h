#ifndef HALVORO_CMD_MCP_STARTUP_H_
#define HALVORO_CMD_MCP_STARTUP_H_

#include <string>
#include <string_view>

#include "cmd/mcp/flags.h"
#include "cmd/mcp/settings.h"
#include "cmd/mcp/text.h"

namespace halvoro::mcp {

// Where the token is read from when neither HALVORO_TOKEN nor -token gives it.
inline constexpr char kTokenFile[] = "/tmp/halvoro-token";
inline constexpr char kDefaultAddr[] = "localhost:9000";

// The whole token file, trimmed; the empty text when it cannot be read for
// any reason. Never reports anything.
std::string readToken(const char* path = kTokenFile);

// The five flags with their defaults taken from the environment and the
// token file. The token's default never appears in the usage listing.
FlagSet defineFlags(std::string program);

// The settings as parsed by `flags`.
Settings settingsFrom(const FlagSet& flags);

// Runs the program: start-up, serving on stdin/stdout, and the end. Returns
// the exit status: 0 normal end or help, 1 start-up or serving failure, 2 a
// flag error.
int runMain(int argc, char** argv);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_STARTUP_H_
