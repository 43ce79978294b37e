/*
 * Runs a child program on three pipes and lets a test talk to it from outside. Start forks the
 * child and gives standard error, and usually standard output, a reader thread that appends to
 * err_ or lines_ under mu_ and notifies cv_; the answer and text waits re-check their condition on
 * each wake-up. The process id, status and input descriptor are not locked, so one test thread
 * should drive the object. Shutdown has a fixed order: reap the child, join the readers, then
 * close the descriptors they use.
 */
#include "tests/mcp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "gtest/gtest.h"

namespace halvoro::test {
namespace {

// A pipe may accept only part of the bytes, so the loop drops what was taken and offers the rest:
// 100 bytes with 60 accepted leaves 40. On an error other than EINTR it returns without a report;
// callers notice through a missing answer.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string mcpBinary() { return HALVORO_MCP_BINARY; }

std::string request(const nlohmann::json& id, std::string_view method,
                    const nlohmann::json& params) {
  nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  // dump() without indentation escapes line feeds inside strings, so the message stays on one
  // line, as send() needs.
  return msg.dump();
}

std::string toolText(const std::optional<nlohmann::json>& answer) {
  if (!answer.has_value()) return "<no answer>";
  if (!answer->contains("result")) return "<protocol error> " + answer->dump();
  // The result must hold at least one content item with a text string.
  const nlohmann::json& r = (*answer)["result"];
  return (r.value("isError", false) ? "ERROR: " : "") +
         r["content"][0]["text"].get<std::string>();
}

std::unique_ptr<McpProcess> McpProcess::Start(const std::string& binary,
                                              Options options) {
  std::unique_ptr<McpProcess> p(new McpProcess());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // A process that could not be started fails the test that wanted it and
  // looks like one whose exec failed; the other tests go on.
  auto failed = [&](const char* step) {
    // Saved first, because the close calls below may overwrite errno.
    const int error = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ADD_FAILURE() << "cannot start " << binary << ": " << step << ": "
                  << std::strerror(error);
    // With a status set, wait() returns 127 at once and the destructor kills nothing. The closed
    // flags keep answer() from sitting out its timeout.
    p->status_ = 127;
    p->out_closed_ = p->err_closed_ = true;
    return std::move(p);
  };
  // Close-on-exec keeps the parent's pipe ends out of the child. Had it inherited in[1],
  // closeInput() would never give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(p->stop_out_, O_CLOEXEC) != 0) {
    return failed("pipe");
  }
  if (options
          .broken_stderr) {  // before the child exists: its first write fails
    ::close(err[0]);
    err[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_s;
  if (const char* path = std::getenv("PATH"))
    env_s.push_back(std::string("PATH=") + path);
  for (const char* keep :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep))
      env_s.push_back(std::string(keep) + "=" + v);
  }
  if (!options.env.contains("HALVORO_TOKEN_FILE"))
    env_s.push_back("HALVORO_TOKEN_FILE=/nonexistent/halvoro-test-token");
  for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
  // The pointers refer into argv_s and env_s, which must not change from here on. All of this is
  // built before the fork, because another thread may hold the allocator's lock at that moment and
  // the child could then not allocate.
  std::vector<char*> argv, envp;
  for (std::string& s : argv_s) argv.push_back(s.data());
  for (std::string& s : env_s) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  // Writing to a program that has ended fails with EPIPE instead of
  // killing the test.
  ::signal(SIGPIPE, SIG_IGN);
  p->pid_ = ::fork();
  if (p->pid_ < 0) return failed("fork");
  if (p->pid_ == 0) {
    // As a host starts it: whatever this test program ignores, the child
    // starts with SIGPIPE's default action (ignoring survives exec).
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has just dropped the child's ends; keeping out[1] or err[1] open would hide end of
  // file from the readers.
  p->in_fd_ = in[1];
  if (options.broken_stdout) {
    ::close(out[0]);
    out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  // No reader will ever set out_closed_ in this mode, so it is set here; otherwise wait() would
  // spend its whole timeout on it.
  if (options.unread_stdout) {
    std::lock_guard<std::mutex> lock(p->mu_);
    p->out_closed_ = true;
  } else {
    p->out_thread_ = std::thread([raw = p.get()] { raw->readStdout(); });
  }
  p->err_thread_ = std::thread([raw = p.get()] { raw->readStderr(); });
  return p;
}

bool McpProcess::waitForFullStdout(milliseconds timeout) {
  const int capacity = ::fcntl(out_fd_, F_GETPIPE_SZ);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (capacity <= 0) return false;
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(2))) {
    // Only the pipe's last page may be partly filled.
    int unread = 0;
    // With a capacity of 65536 and pages of 4096, 61441 unread bytes suffice, since they already
    // need all sixteen pages.
    if (::ioctl(out_fd_, FIONREAD, &unread) == 0 && unread > capacity - page)
      return true;
  }
  return false;
}

McpProcess::~McpProcess() {
  // A reaped process id may belong to another process by now, so only an unreaped child is killed.
  // Its death closes the write ends, which lets the joins below finish.
  if (status_ < 0 && !timed_out_ && pid_ > 0) {  // not yet reaped
    ::kill(pid_, SIGKILL);
    wait(milliseconds(5000));
  }
  closeInput();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  ::close(err_fd_);
  ::close(stop_out_[0]);
  ::close(stop_out_[1]);
}

void McpProcess::readStdout() {
  std::string pending;
  char buf[65536];
  for (;;) {
    // Polling the stop pipe as well lets closeOutput() end a reader that is waiting on a silent
    // child.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stop_out_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      pending.clear();  // the host stops here, mid-line or not
      break;
    }
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    std::lock_guard<std::mutex> lock(mu_);
    // If pending is "a\nb\nc", this stores "a" and "b" and keeps "c" for the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      lines_.push_back(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // At end of file an unterminated last line still counts as a line.
  if (!pending.empty()) lines_.push_back(pending);
  out_closed_ = true;
  cv_.notify_all();
}

void McpProcess::readStderr() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    err_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  err_closed_ = true;
  cv_.notify_all();
}

void McpProcess::send(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  writeAll(in_fd_, s);
}

void McpProcess::sendRaw(std::string_view bytes) { writeAll(in_fd_, bytes); }

void McpProcess::closeInput() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // The -1 makes a second call harmless; the destructor always makes one.
  in_fd_ = -1;
}

void McpProcess::signal(int sig) {
  // The guard matters: kill() with -1 would signal every process the test may reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<nlohmann::json> McpProcess::answer(const nlohmann::json& id,
                                                 milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<nlohmann::json> found;
  // Lines are scanned from the start and never consumed, so an answer can be fetched again and the
  // first match wins. The condition is checked even with a zero timeout. Ids compare by type too:
  // 1 does not match "1".
  cv_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_) {
      nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
      if (!msg.is_discarded() && msg.is_object() && msg.contains("id") &&
          msg["id"] == id) {
        found = std::move(msg);
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

std::optional<nlohmann::json> McpProcess::call(const nlohmann::json& id,
                                               std::string_view method,
                                               const nlohmann::json& params) {
  send(request(id, method, params));
  return answer(id);
}

std::vector<std::string> McpProcess::stdoutLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool McpProcess::waitForLines(size_t n, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Closed output also ends the wait, so the count is checked again: with n = 3 and two lines
    // before the end, the result is false.
    return lines_.size() >= n || out_closed_;
  }) && lines_.size() >= n;
}

void McpProcess::closeOutput() {
  if (out_fd_ < 0) return;
  const char stop = 1;
  while (::write(stop_out_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  // The reader must be gone before the descriptor closes, or it could poll a number already reused
  // for another file.
  if (out_thread_.joinable()) out_thread_.join();
  ::close(out_fd_);
  out_fd_ = -1;
}

long McpProcess::statusKiB(std::string_view want) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    if (key == want) {
      long kib = -1;
      status >> kib;
      return kib;
    }
    // Skips the rest of the line, so that the next word read is again a key.
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

void McpProcess::resetPeak() const {
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

std::string McpProcess::stderrText() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool McpProcess::waitForStderr(std::string_view text, size_t count,
                               milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    // Counts in everything received since the start, overlaps included: "aa" occurs twice in
    // "aaa".
    for (size_t at = err_.find(text); at != std::string::npos;
         at = err_.find(text, at + 1)) {
      ++seen;
    }
    return seen >= count;
  });
}

int McpProcess::wait(milliseconds timeout) {
  if (timed_out_) return -1;
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    // waitpid() has no timeout of its own, hence the polling with WNOHANG.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      timed_out_ = true;  // reaped; every later wait() reports the timeout too
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // An exit with 1 gives 1; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Everything the program wrote is read before the status is reported.
  std::unique_lock<std::mutex> lock(mu_);
  // This wait gets the full timeout anew, so the call can last about twice `timeout`.
  cv_.wait_for(lock, timeout, [&] { return out_closed_ && err_closed_; });
  return status_;
}

}  // namespace halvoro::test
