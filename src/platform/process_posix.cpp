/*
 * Starts child programs with posix_spawn, their standard input and output wired to close-on-exec
 * pipes, and wraps each in a PosixChildProcess that writes, reads, kills and reaps it; it also
 * supplies the POSIX path helpers. StartProcess resolves the program with LookPath, builds both
 * pipes, spawns, closes the child's pipe ends in this process and hands the parent's ends to the
 * object. Write and CloseStdin share write_mu_, while Wait and Kill meet on state_mu_, so a signal
 * is sent only while the pid still names the unreaped child. Once Wait has finished, reaped_ lets
 * WaitFor, Kill and the destructor skip their work.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/process.h"

// The environment of this process, passed unchanged to posix_spawn so the child inherits every
// variable.
extern char** environ;

namespace orvik::platform {
namespace {

// Only the strerror text is kept; the numeric code is not carried in the Error.
Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

// Both checks are needed: stat alone accepts files without execute permission, and access alone
// accepts directories, which usually carry the search bit.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Finds `name` on PATH the way a shell would; names holding a slash are used as
// given.
Result<std::string> LookPath(const std::string& name) {
  // Example: "./tool" or "bin/tool" is returned unchanged with no existence check; posix_spawn
  // reports a missing file instead.
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env != nullptr ? path_env : "";
  size_t start = 0;
  // The <= lets the segment after the last colon be tried even when it is empty. With PATH
  // "/usr/bin:" the loop tries "/usr/bin", then "" taken as the current folder, and then start
  // passes the end. An unset or empty PATH gives one try, "./name".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// Taking the descriptor by reference and setting it to -1 makes repeated calls harmless, which the
// destructor and the error paths rely on.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns the parent's write end of the child's stdin, the read end of its stdout, and the pid until
// it is reaped; reaped_ is set once, after waitpid succeeds, and never cleared.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

  // Closing stdin first lets a child that reads to end of input exit on its own. A child that is
  // still unreaped is then killed and waited for, so no zombie is left, and only after that is
  // stdout closed.
  ~PosixChildProcess() override {
    CloseStdin();
    if (!reaped_.load()) {
      Kill();
      (void)Wait();
    }
    CloseFd(stdout_fd_);
  }

  int Pid() const override { return pid_; }

  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(write_mu_);
    // After CloseStdin the descriptor is -1, and this gives the same broken-pipe kind as a child
    // that closed its end.
    if (stdin_fd_ < 0) return Error::New("write to closed pipe", ErrorKind::kBrokenPipe);
    // A write to a pipe whose reader is gone raises SIGPIPE, which would end
    // the whole program. Block it on this thread for the write and discard a
    // SIGPIPE raised by it.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    // A SIGPIPE already pending before this write is left alone; only one raised by this write is
    // consumed.
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int err = 0;
    size_t off = 0;
    // write may accept only part of the data, so off advances until every byte is out; an
    // interrupted call is retried, and any other failure stops with its errno.
    while (off < data.size()) {
      ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // A zero timeout turns sigtimedwait into a poll that removes the pending SIGPIPE without
    // blocking, so restoring the old mask cannot deliver it.
    if (err == EPIPE && !was_pending) {
      struct timespec zero {};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (err == EPIPE) return Error::New(std::strerror(err), ErrorKind::kBrokenPipe);
    if (err != 0) return ErrnoError(err);
    return OkStatus();
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      // One read may return fewer than size bytes; 0 means the write end has been closed.
      ssize_t n = ::read(stdout_fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
  }

  // Taking write_mu_ keeps the descriptor from being closed while a Write is using it.
  void CloseStdin() override {
    std::lock_guard<std::mutex> lock(write_mu_);
    CloseFd(stdin_fd_);
  }

  // Holding state_mu_ keeps Wait from reaping between the reaped_ check and the kill, so SIGKILL
  // cannot reach a reused pid.
  void Kill() override {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (!reaped_.load()) ::kill(pid_, SIGKILL);
  }

  Result<int> Wait() override {
    std::lock_guard<std::mutex> wait_lock(wait_mu_);
    // Later callers get the stored code without another system call.
    if (reaped_.load()) return exit_code_;
    // Wait without reaping, so that Kill never signals a recycled pid: the
    // reap below happens under state_mu_, which Kill also holds.
    siginfo_t info{};
    for (;;) {
      // WNOWAIT leaves the child a zombie, so its pid stays reserved while this thread blocks
      // without holding state_mu_, which Kill needs.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    std::lock_guard<std::mutex> lock(state_mu_);
    int status = 0;
    // The child has already ended, so this waitpid returns at once and collects the status.
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    // Example: exit(3) gives 3, and a child ended by SIGKILL (9) gives 137.
    if (WIFEXITED(status)) {
      exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit_code_ = 128 + WTERMSIG(status);
    }
    reaped_.store(true);
    return exit_code_;
  }

  // Polls every 5 ms with a non-blocking, non-reaping waitid, and once the child has ended, Wait
  // reaps it and records the code. A waitid failure other than EINTR returns whether another
  // thread has already reaped it.
  bool WaitFor(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (reaped_.load()) return true;
      siginfo_t info{};
      info.si_pid = 0;
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid != 0) {
        (void)Wait();
        return true;
      }
      if (rc != 0 && errno != EINTR) return reaped_.load();
      // The deadline is checked after the first poll, so a zero timeout still tests once.
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const pid_t pid_;
  std::mutex write_mu_;  // guards stdin_fd_ and serialises writes
  int stdin_fd_;
  int stdout_fd_;        // only the (single) reading thread and the destructor use it
  std::mutex wait_mu_;   // one waiter at a time; guards exit_code_
  std::mutex state_mu_;  // makes the reap and Kill mutually exclusive
  // Read without a lock by Kill's check, WaitFor and the destructor; written only by Wait while it
  // holds state_mu_.
  std::atomic<bool> reaped_{false};
  // Stays -1 until Wait records a status.
  int exit_code_ = -1;
};

}  // namespace

// Each pipe end is close-on-exec, so the child's only copies are the dup2'd standard input and
// output. After spawning, the parent closes the child's ends so that each side sees end of data
// when the other closes.
Result<std::unique_ptr<ChildProcess>> StartProcess(const ProcessOptions& options) {
  auto program = LookPath(options.program);
  if (!program.ok()) return program.error();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Error::Wrap("stdin pipe", ErrnoError(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    Error err = Error::Wrap("stdout pipe", ErrnoError(errno));
    CloseFd(in_pipe[0]);
    CloseFd(in_pipe[1]);
    return err;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's copies only.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // The folder change happens in the child before exec.
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }

  // argv[0] is the name as given, not the resolved path; argv points into args_storage, which must
  // outlive posix_spawn.
  std::vector<std::string> args_storage;
  args_storage.reserve(options.args.size() + 1);
  args_storage.push_back(options.program);
  for (const auto& a : options.args) args_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends are closed whether or not the spawn worked.
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  if (rc != 0) {
    CloseFd(in_pipe[1]);
    CloseFd(out_pipe[0]);
    return Error::New(fmt::format("fork/exec {}: {}", *program, std::strerror(rc)));
  }
  return std::unique_ptr<ChildProcess>(new PosixChildProcess(pid, in_pipe[1], out_pipe[0]));
}

// readlink adds no terminator; the byte count it returns trims the buffer to the path.
Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::New(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// stat follows symbolic links, so a link to a file counts and a dangling link does not.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Example: ("a", "b") and ("a/", "b") both give "a/b"; an empty folder gives the name alone.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Example: "/usr/bin/tool" gives "/usr/bin", "/tool" gives "/", and "tool" gives "".
std::string DirName(const std::string& path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace orvik::platform
