#include "cmd/mcp/protocol/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace halvoro::mcp {
namespace {

constexpr size_t kNoCap = SIZE_MAX;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

std::optional<int64_t> number(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole CPUs a quota allows, rounded up; no cap for "none" (-1, "max") or
// figures that make no sense.
size_t capOf(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return kNoCap;
  return static_cast<size_t>((*quota + *period - 1) / *period);
}

// cgroup v2: "max 100000", "200000 100000" (the period may be left out).
size_t capV2(const std::string& dir) {
  const std::optional<std::string> text = readFile(dir + "/cpu.max");
  if (!text) return kNoCap;
  const std::vector<std::string_view> f = split(trim(*text), ' ');
  if (f[0] == "max") return kNoCap;
  return capOf(number(f[0]), f.size() > 1 ? number(f[1]) : 100000);
}

size_t capV1(const std::string& dir) {
  const std::optional<std::string> quota = readFile(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period =
      readFile(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return kNoCap;
  return capOf(number(*quota), number(*period));
}

// Where a cgroup hierarchy is mounted: `point` shows the hierarchy's folder
// `root` (not "/" inside some containers).
struct Mount {
  std::string root;
  std::string point;
};

// Mount points in mountinfo write a space, tab, newline or backslash as an
// octal escape.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(),
                      [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 +
                                        (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool hasWord(std::string_view list, std::string_view word) {
  for (std::string_view w : split(list, ','))
    if (w == word) return true;
  return false;
}

struct Mounts {
  std::optional<Mount> v2;
  std::optional<Mount> v1_cpu;
};

// Reads the cgroup mounts from mountinfo: "id parent dev root point options
// [tags...] - type source super-options".
Mounts findMounts(const std::string& root) {
  Mounts m;
  const std::optional<std::string> info =
      readFile(root + "/proc/self/mountinfo");
  if (!info) {
    m.v2 = Mount{"/", "/sys/fs/cgroup"};
    m.v1_cpu = Mount{"/", "/sys/fs/cgroup/cpu"};
    return m;
  }
  for (std::string_view line : split(*info, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> f = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail =
        split(line.substr(dash + 3), ' ');
    if (f.size() < 5 || tail.size() < 3) continue;
    Mount mount{unescape(f[3]), unescape(f[4])};
    if (tail[0] == "cgroup2" && !m.v2) m.v2 = std::move(mount);
    if (tail[0] == "cgroup" && hasWord(tail[2], "cpu") && !m.v1_cpu)
      m.v1_cpu = std::move(mount);
  }
  return m;
}

// The process's cgroup paths: "0::/path" for v2, "N:cpu,cpuacct:/path" for
// v1's cpu controller.
struct Membership {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};

Membership findMembership(const std::string& root) {
  Membership m;
  const std::optional<std::string> text = readFile(root + "/proc/self/cgroup");
  if (!text) return m;
  for (std::string_view line : split(*text, '\n')) {
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (id == "0" && controllers.empty()) m.v2 = path;
    if (hasWord(controllers, "cpu")) m.v1_cpu = path;
  }
  return m;
}

// The smallest cap from the process's cgroup folder up to the top of the
// mounted hierarchy.
size_t smallestCap(const std::string& root, const Mount& mount,
                   const std::string& path,
                   const std::function<size_t(const std::string&)>& cap) {
  // A path outside what the mount shows means the mount shows the process's
  // own cgroup or a parent of it (a container's view); its top is the best
  // there is.
  std::string rel;
  if (mount.root == "/") {
    rel = path;
  } else if (path.starts_with(mount.root) &&
             (path.size() == mount.root.size() ||
              path[mount.root.size()] == '/')) {
    rel = path.substr(mount.root.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  const std::string top = root + mount.point;
  size_t smallest = kNoCap;
  for (;;) {
    smallest = std::min(smallest, cap(top + rel));
    if (rel.empty()) return smallest;
    rel.resize(rel.rfind('/'));
  }
}

}  // namespace

size_t usableProcessorsAt(const std::string& root, size_t affinity) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const Mounts mounts = findMounts(base);
  const Membership member = findMembership(base);
  size_t cap = kNoCap;
  if (mounts.v2 && member.v2)
    cap = std::min(cap, smallestCap(base, *mounts.v2, *member.v2, capV2));
  if (mounts.v1_cpu && member.v1_cpu)
    cap =
        std::min(cap, smallestCap(base, *mounts.v1_cpu, *member.v1_cpu, capV1));
  return std::max<size_t>(1, std::min(affinity, cap));
}

size_t affinityProcessors() {
  // The mask must be at least as large as the kernel's; grow it until the
  // kernel takes it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (err != EINVAL) return 1;
  }
  return 1;
}

size_t usableProcessors() {
  return usableProcessorsAt("/", affinityProcessors());
}

}  // namespace halvoro::mcp
