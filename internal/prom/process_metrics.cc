/*
 * Registers callbacks that report CPU time, memory, file descriptors and start time of the running
 * process. Most read /proc or a system limit anew each time the registry renders; the start time
 * is worked out once, at registration. The helpers signal failure with NaN, which passes through
 * the arithmetic unchanged, so the callbacks need no error checks.
 */
#include "internal/prom/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace halvoro::prom {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string readFile(const char* path) {
  // A file that cannot be opened yields an empty string, which the callers turn into NaN.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields of /proc/self/stat, counted as proc(5) does (1 = pid). The command
// name (field 2) may hold spaces and parentheses, so the split starts after
// its last ')'. Returns NaN when the field is missing.
double statField(size_t field) {
  const std::string text = readFile("/proc/self/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos || field < 3) return kNaN;
  std::istringstream rest(text.substr(close + 1));
  std::string value;
  // The first word after the ')' is field 3, so counting starts there: field 14 is the twelfth
  // word read.
  for (size_t i = 3; i <= field; ++i) {
    if (!(rest >> value)) return kNaN;
  }
  return std::strtod(value.c_str(), nullptr);
}

double clockTicks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// Boot time from /proc/stat plus the process's start in ticks after boot.
double startTime() {
  std::istringstream stat(readFile("/proc/stat"));
  std::string key;
  double boot = kNaN;
  while (stat >> key) {
    if (key == "btime") {
      stat >> boot;
      break;
    }
  }
  // If btime was not found, boot is still NaN and so is the sum.
  return boot + statField(22) / clockTicks();
}

double openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return kNaN;
  // Listing the directory opens a descriptor of its own, which would be counted as one too many.
  const std::string own = std::to_string(dirfd(dir));
  double n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' && e->d_name != own) ++n;
  }
  closedir(dir);
  return n;
}

double maxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kNaN;
  if (limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
  registry.AddCounterFn("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.", [] {
                          // Fields 14 and 15 are user and system time in clock ticks.
                          return (statField(14) + statField(15)) / clockTicks();
                        });
  registry.AddGaugeFn(
      "process_resident_memory_bytes", "Resident memory size in bytes.", [] {
        // Field 24 counts pages, not bytes; field 23, used below, is already in bytes.
        return statField(24) * static_cast<double>(sysconf(_SC_PAGESIZE));
      });
  registry.AddGaugeFn("process_virtual_memory_bytes",
                      "Virtual memory size in bytes.",
                      [] { return statField(23); });
  registry.AddGaugeFn("process_open_fds", "Number of open file descriptors.",
                      &openFds);
  registry.AddGaugeFn("process_max_fds",
                      "Maximum number of open file descriptors.", &maxFds);
  // The init-capture runs startTime() now, and later renders repeat that value.
  registry.AddGaugeFn("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.",
                      [start = startTime()] { return start; });
}

}  // namespace halvoro::prom
