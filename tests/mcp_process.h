#ifndef HALVORO_TESTS_MCP_PROCESS_H_
#define HALVORO_TESTS_MCP_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"

namespace halvoro::test {

using std::chrono::milliseconds;
inline constexpr milliseconds kWait{10000};

// A program started on pipes, as an MCP host starts it: send lines, read
// answers by id, watch standard error, collect the exit status. The child's
// environment holds only PATH, the variables given, and nothing of the
// caller's HALVORO_* settings. HALVORO_TOKEN_FILE names a file that does
// not exist unless the test sets it: no test reads or writes the machine's
// own token file.
class McpProcess {
 public:
  struct Options {
    std::vector<std::string> args = {};
    std::map<std::string, std::string> env = {};
    bool broken_stdout = false;  // nobody reads: writes fail with EPIPE
    bool broken_stderr = false;  // the same for standard error
    bool unread_stdout = false;  // open, but nobody reads: writes block
  };

  // Starts `binary` (argv[0] is the binary's path). Never null; a failed
  // exec shows as exit status 127. When the process cannot even be created
  // (no pipes, no fork) the current test fails, and the result behaves as
  // a process whose exec failed.
  static std::unique_ptr<McpProcess> Start(const std::string& binary,
                                           Options options);
  ~McpProcess();

  // Writes `line` and a line feed (sendRaw: the bytes alone).
  void send(std::string_view line);
  void sendRaw(std::string_view bytes);
  void closeInput();
  void signal(int sig);

  // The answer whose id equals `id`; nullopt after the timeout.
  std::optional<nlohmann::json> answer(const nlohmann::json& id,
                                       milliseconds timeout = kWait);
  // Sends a request and waits for its answer.
  std::optional<nlohmann::json> call(const nlohmann::json& id,
                                     std::string_view method,
                                     const nlohmann::json& params = nullptr);
  // Every line written to standard output so far, raw.
  std::vector<std::string> stdoutLines();
  // Waits until `n` stdout lines have arrived.
  bool waitForLines(size_t n, milliseconds timeout = kWait);

  // With unread_stdout: true once standard output's pipe is full within
  // `timeout`, so that the program's next write to it blocks.
  bool waitForFullStdout(milliseconds timeout = kWait);
  // Stops reading standard output and closes the host's end of it, as a
  // host that goes away does: the program's next writes fail. The bytes of
  // a line not yet complete are dropped.
  void closeOutput();

  // The program's resident memory (VmRSS) in KiB; -1 when it cannot be read.
  long residentKiB() const { return statusKiB("VmRSS:"); }
  // The most it was resident (VmHWM) since it started or resetPeak().
  long peakResidentKiB() const { return statusKiB("VmHWM:"); }
  void resetPeak() const;
  // A figure in KiB from /proc/<pid>/status ("VmRSS:"); -1 when none.
  long statusKiB(std::string_view key) const;

  std::string stderrText();
  bool waitForStderr(std::string_view text, size_t count = 1,
                     milliseconds timeout = kWait);

  // The exit status (128+signal when killed), or -1 when it did not end in
  // time (it is then killed).
  int wait(milliseconds timeout = kWait);
  pid_t pid() const { return pid_; }

 private:
  McpProcess() = default;
  void readStdout();
  void readStderr();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int stop_out_[2] = {-1, -1};  // closeOutput() writes here to stop the reader
  std::thread out_thread_;
  std::thread err_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // Guarded by mu_.
  std::string err_;                 // Guarded by mu_.
  bool out_closed_ = false;         // Guarded by mu_.
  bool err_closed_ = false;         // Guarded by mu_.
  int status_ = -1;
  bool timed_out_ = false;
};

// The path of the halvoro-mcp binary under test.
std::string mcpBinary();

// A JSON-RPC request line.
std::string request(const nlohmann::json& id, std::string_view method,
                    const nlohmann::json& params = nullptr);

// The text of a tools/call answer's result, with "ERROR: " in front when it
// is an error result; "<no answer>" or "<protocol error> <answer>" otherwise.
std::string toolText(const std::optional<nlohmann::json>& answer);

}  // namespace halvoro::test

#endif  // HALVORO_TESTS_MCP_PROCESS_H_
