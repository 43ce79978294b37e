#ifndef HALVORO_CMD_MCP_TOOLS_GUARDRAILS_H_
#define HALVORO_CMD_MCP_TOOLS_GUARDRAILS_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace halvoro::mcp::guardrails {

// The environment variable naming the policy file.
inline constexpr char kPolicyEnv[] = "HALVORO_GUARDRAILS";

// The verdict words, also the words of the policy file.
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kReview = "review";

// The guardrail policy: rules tried in file order, the first that matches an
// action and resource decides. A policy without rules, or an action no rule
// matches, gets "review". Immutable once loaded, so any number of threads may
// call verdict() at once.
//
// File format, one rule per line:
//   allow|deny|review <action-glob> [<resource-glob>]
// Words are separated by blanks or tabs. In a glob "*" matches any run of
// bytes (the empty one included) and every other byte only itself. A rule
// without a resource glob matches every resource, the empty one included.
// Lines that are blank or whose first non-blank character is "#" are ignored.
class Policy {
 public:
  Policy() = default;

  // Parses the text of a policy file. `file` names it in error messages,
  // which read "<file>:<line>: <problem>".
  static absl::StatusOr<Policy> parse(std::string_view text,
                                      std::string_view file);

  // Reads and parses the file at `path`. A file that cannot be read gives an
  // error "<path>: <reason>".
  static absl::StatusOr<Policy> load(const std::string& path);

  // "allow", "deny" or "review" for the action and resource exactly as given.
  std::string_view verdict(std::string_view action,
                           std::string_view resource) const;

 private:
  struct Rule {
    std::string_view verdict;
    std::string action;
    std::string resource;
    bool any_resource = false;
  };
  std::vector<Rule> rules_;
};

// Loads the policy named by HALVORO_GUARDRAILS (read once, at start-up). Unset
// or empty: an empty policy. An unreadable or malformed file is an error whose
// message names the file and, for a malformed one, the line; start-up prints
// it as "guardrails: <message>" and ends with status 1.
absl::StatusOr<Policy> loadGuardrails();

// True if `glob` matches all of `text`; "*" matches any run of bytes.
bool globMatch(std::string_view glob, std::string_view text);

}  // namespace halvoro::mcp::guardrails

#endif  // HALVORO_CMD_MCP_TOOLS_GUARDRAILS_H_
