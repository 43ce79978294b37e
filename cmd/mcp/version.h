#ifndef HALVORO_CMD_MCP_VERSION_H_
#define HALVORO_CMD_MCP_VERSION_H_

#include <string>

namespace halvoro::mcp {

// The program's version, the CMake project's: "5.2.0".
extern const char kVersion[];
// The short git revision of the source the program was built from, such as
// "536d730"; empty when the build did not know it.
extern const char kRevision[];

// What -version prints, without the line feed: "halvoro-mcp 5.2.0", then
// " (git 536d730)" when the revision is known.
inline std::string versionText() {
  std::string text = std::string("halvoro-mcp ") + kVersion;
  if (kRevision[0] != '\0') text += std::string(" (git ") + kRevision + ")";
  return text;
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_VERSION_H_
