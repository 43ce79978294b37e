// The command line: the program's own flag table parsed from arbitrary
// arguments (the input split at NUL bytes), and the boolean forms.
#include <string>
#include <vector>

#include "cmd/mcp/flags.h"
#include "cmd/mcp/startup.h"
#include "fuzz/fuzz_target.h"
#include "internal/config/parse_bool.h"

namespace {

constexpr std::string_view kHiddenToken = "hidden-token-default";
constexpr std::string_view kTrueForms[] = {"1",    "t",    "T",
                                           "TRUE", "true", "True"};
constexpr std::string_view kFalseForms[] = {"0",     "f",     "F",
                                            "FALSE", "false", "False"};

bool listed(std::string_view s, const std::string_view (&forms)[6]) {
  for (std::string_view f : forms) {
    if (s == f) return true;
  }
  return false;
}

}  // namespace

HALVORO_FUZZ_TARGET(flags) {
  using halvoro::mcp::FlagSet;
  std::vector<std::string> args;
  for (size_t start = 0; start <= data.size();) {
    size_t nul = data.find('\0', start);
    if (nul == std::string_view::npos) nul = data.size();
    args.emplace_back(data.substr(start, nul - start));
    start = nul + 1;
  }

  absl::StatusOr<FlagSet> defined =
      halvoro::mcp::defineFlags("prog", std::string(kHiddenToken));
  FUZZ_CHECK(defined.ok());
  FlagSet& flags = *defined;
  const absl::Status s = flags.parse(args);
  if (s.ok()) {
    // A duration the parser took is one the settings can use.
    FUZZ_CHECK(flags.getDuration("call-timeout").count() >= 0);
  }
  FUZZ_CHECK(s.ok() || absl::IsInvalidArgument(s));
  const std::string insecure = flags.get("insecure");
  FUZZ_CHECK(insecure == "true" || insecure == "false");
  if (!flags.given("token")) FUZZ_CHECK(flags.get("token") == kHiddenToken);
  // The token's default shows nowhere: not in the listing, not in an error.
  FUZZ_CHECK(flags.usage().find(kHiddenToken) == std::string::npos);
  if (!s.ok() && data.find(kHiddenToken) == std::string_view::npos) {
    FUZZ_CHECK(std::string(s.message()).find(kHiddenToken) ==
               std::string::npos);
  }

  // Exactly the twelve forms are booleans, whatever else the bytes hold.
  bool b = false;
  const bool parsed = halvoro::config::ParseBool(data, &b);
  FUZZ_CHECK(parsed == (listed(data, kTrueForms) || listed(data, kFalseForms)));
  if (parsed) FUZZ_CHECK(b == listed(data, kTrueForms));
}
