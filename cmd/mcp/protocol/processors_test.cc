/*
 * Checks the processor count against made-up /proc and /sys trees and against the real affinity
 * mask. The table test writes each case's files under a FakeRoot and passes that folder and an
 * affinity to usableProcessorsAt(), so the result does not depend on the machine. The mask test
 * uses the real system, and narrows the mask in a forked child to leave the test process as it
 * was.
 */
#include "cmd/mcp/protocol/processors.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

namespace fs = std::filesystem;

// A fake file-system root; a file whose text is kDir becomes a folder, so
// that reading it fails.
constexpr std::string_view kDir = "<dir>";

// Owns a new temporary folder for as long as it lives, and removes it with everything in it at the
// end.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern =
        (fs::temp_directory_path() / "processors-XXXXXX").string();
    // mkdtemp() fills in the X's in place and returns a pointer into `pattern`, so the path is
    // copied before `pattern` goes.
    path_ = ::mkdtemp(pattern.data());
  }
  ~FakeRoot() { fs::remove_all(path_); }
  void add(std::string_view file, std::string_view text) {
    // relative_path() drops the leading slash. Without that, joining "/sys/..." to the root would
    // give "/sys/..." itself, and the test would write to the real system.
    const fs::path at = fs::path(path_) / fs::path(file).relative_path();
    if (text == kDir) {
      fs::create_directories(at);
      return;
    }
    fs::create_directories(at.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(at) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The fourth field, "/", is the part of the hierarchy that is shown, the fifth is where it is
// mounted, and the type follows " - ".
constexpr std::string_view kV2Mount =
    "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The type says just "cgroup"; it is the "cpu" among the last options that marks this mount as the
// cpu controller's.
constexpr std::string_view kV1Mount =
    "31 1 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// A quota over its period is rounded up: 150000 over 100000 gives (150000 + 99999) / 100000 = 2,
// and 50000 gives 1. With a parent, the caps met on the way up are none, 6 and 3, so 3 wins over
// an affinity of 8. In the garbled case "lots" is no number and the v1 quota of 200000 has no
// readable period, so neither caps the 8. Without a readable /proc/self/cgroup, the quota of 1 at
// the top of the mount is not looked at.
TEST(ProcessorsTest, CapsTheAffinityByTheCgroupQuota) {
  using Files = std::vector<std::pair<std::string_view, std::string_view>>;
  const struct {
    const char* name;
    // Paths as on a real system, placed under the fake root. Files a case leaves out, such as a
    // cpu.max higher up, are missing and set no cap.
    Files files;
    size_t affinity;
    size_t want;
  } kCases[] = {
      {"no cgroup files at all", {}, 8, 8},
      {"v2 without a quota",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       8,
       8},
      {"v2 quota of 2",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       8,
       2},
      {"v2 quota of 1.5 rounds up",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       8,
       2},
      {"v2 quota of 0.5 gives 1",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "50000 100000\n"}},
       8,
       1},
      {"affinity below the quota",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "400000 100000\n"}},
       3,
       3},
      {"a parent's smaller quota wins",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/pod/box/app\n"},
        {"/sys/fs/cgroup/pod/box/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/pod/box/cpu.max", "600000 100000\n"},
        {"/sys/fs/cgroup/pod/cpu.max", "300000 100000\n"}},
       8,
       3},
      {"no mountinfo: v2 at /sys/fs/cgroup",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       8,
       2},
      {"v2 mounted elsewhere, the path escaped",
       {{"/proc/self/mountinfo",
         "30 1 0:26 / /sys/fs/cgroup/uni\\040fied rw - cgroup2 none rw\n"},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/uni fied/app/cpu.max", "200000 100000\n"}},
       8,
       2},
      {"v1 quota",
       {{"/proc/self/mountinfo", kV1Mount},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/docker/x\n1:memory:/docker/x\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       8,
       3},
      {"v1 quota -1 is none",
       {{"/proc/self/mountinfo", kV1Mount},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/docker/x\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       8,
       8},
      {"v1 mount showing the container's own cgroup",
       {{"/proc/self/mountinfo",
         "31 1 0:27 /docker/x /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/proc/self/cgroup", "2:cpu:/docker/x\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       8,
       2},
      {"v1 and v2 both: the smaller",
       {{"/proc/self/mountinfo",
         std::string_view("30 1 0:26 / /sys/fs/cgroup/unified rw - "
                          "cgroup2 cgroup2 rw\n"
                          "31 1 0:27 / /sys/fs/cgroup/cpu rw - "
                          "cgroup cgroup rw,cpu\n")},
        {"/proc/self/cgroup", "1:cpu:/a\n0::/a\n"},
        {"/sys/fs/cgroup/unified/a/cpu.max", "500000 100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       8,
       4},
      {"unreadable and garbled files set no cap",
       {{"/proc/self/mountinfo",
         std::string_view("30 1 0:26 / /sys/fs/cgroup/unified rw - "
                          "cgroup2 cgroup2 rw\n"
                          "31 1 0:27 / /sys/fs/cgroup/cpu rw - "
                          "cgroup cgroup rw,cpu\n")},
        {"/proc/self/cgroup", "1:cpu:/a\n0::/a/b\n"},
        {"/sys/fs/cgroup/unified/a/b/cpu.max", kDir},
        {"/sys/fs/cgroup/unified/a/cpu.max", "lots 100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", kDir}},
       8,
       8},
      {"unreadable /proc/self/cgroup",
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", kDir},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       8,
       8},
      {"never below 1", {}, 0, 1},
  };
  for (const auto& c : kCases) {
    // The cases share one EXPECT line, so a failure needs the name to tell them apart.
    SCOPED_TRACE(c.name);
    // A new root per case, so that no quota is left over from the case before.
    FakeRoot root;
    for (const auto& [file, text] : c.files) root.add(file, text);
    EXPECT_EQ(usableProcessorsAt(root.path(), c.affinity), c.want);
  }
}

// What a process started as `taskset -c <two of our CPUs>` would see.
TEST(ProcessorsTest, FollowsTheAffinityMask) {
  // The fixed-size mask holds CPU_SETSIZE CPUs; where the kernel's mask is larger this call fails
  // and ends the test, while affinityProcessors() grows its own.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(affinityProcessors(), static_cast<size_t>(CPU_COUNT(&mine)));
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "fewer than 2 CPUs allowed";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs already allowed: a mask of 3, 5 and 6 gives 3 and 5. CPUs 0 and 1 may
  // not be open to this process.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two);
  // Taken before the fork with the full mask, so it shows whether a cgroup quota already keeps the
  // count below 2.
  const size_t all = usableProcessors();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 100 cannot be mistaken for a count, which is 1 or 2 here. _exit() skips the exit handlers
    // and buffered output the child inherited from the test program.
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(100);
    _exit(static_cast<int>(usableProcessors()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child stays under the same quota: if that allows one CPU, both sides are 1; if `all` is 6,
  // the two-CPU mask decides and both are 2.
  EXPECT_EQ(static_cast<size_t>(WEXITSTATUS(status)), std::min<size_t>(2, all));
}

}  // namespace
}  // namespace halvoro::mcp
