#ifndef HALVORO_CMD_MCP_FLAGS_H_
#define HALVORO_CMD_MCP_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace halvoro::mcp {

// The program's flags, in the classic single-dash style: -name value,
// -name=value, two dashes like one, a bool flag alone means true. Parsing
// stops at the first non-flag or after "--". Built and parsed once during
// start-up, read-only afterwards.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // `hide_default` keeps the default out of the usage listing (secrets).
  void defineString(std::string name, const std::string& def, std::string usage,
                    bool hide_default = false);
  void defineBool(std::string name, bool def, std::string usage);
  // A duration flag ("90s", "2m"; see parseDuration()): a value that does not
  // parse, or a negative one, is a flag error.
  void defineDuration(std::string name, std::chrono::nanoseconds def,
                      std::string usage);
  // A whole number from 0 up: anything else is a flag error.
  void defineCount(std::string name, uint64_t def, std::string usage);

  // A bad flag gives InvalidArgument; its message is the line printed before
  // usage(). -h and -help set helpRequested() and return OK.
  absl::Status parse(const std::vector<std::string>& args);
  bool helpRequested() const { return help_requested_; }

  // The current value of a defined flag ("true"/"false" for a bool).
  const std::string& get(std::string_view name) const;
  bool getBool(std::string_view name) const { return get(name) == "true"; }
  // The value of a duration flag.
  std::chrono::nanoseconds getDuration(std::string_view name) const;
  // The value of a count flag.
  uint64_t getCount(std::string_view name) const;
  // True when the last parse() set the flag from the command line.
  bool given(std::string_view name) const;

  // "Usage of <program>:" then one entry per flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string name = {};
    std::string usage = {};
    std::string def = {};
    std::string value = {};
    bool is_bool = false;
    bool is_duration = false;
    bool is_count = false;
    bool hide_default = false;
    bool given = false;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  bool help_requested_ = false;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_FLAGS_H_
