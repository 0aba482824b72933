// Child processes with piped standard input and output.
//
// A ChildProcess is started with its standard input and output connected to
// pipes owned by this program and its standard error inherited from ours. The
// owner writes to its input, reads its output, and ends it with Kill and Wait.
//
// Thread safety: one thread may write while another reads; Kill may be called
// from any thread at any time (it makes a blocked Read return end of input
// once the process is gone). Wait may be called from several threads; the
// process is reaped once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvik::platform {

struct ProcessOptions {
  /// Program to run: a path, or a bare name looked up on the search path.
  std::string program;
  /// Arguments after the program name.
  std::vector<std::string> args;
  /// Working directory of the child; empty keeps ours.
  std::string working_dir;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  /// Operating-system process id.
  virtual int Pid() const = 0;
  /// Writes all of `data` to the child's standard input. Fails with kind
  /// kBrokenPipe when the child has closed its end.
  virtual Status Write(std::string_view data) = 0;
  /// Reads up to `size` bytes of the child's standard output; 0 means the
  /// output has ended (the child closed it or is gone).
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  /// Closes our end of the child's standard input.
  virtual void CloseStdin() = 0;
  /// Terminates the child forcibly. Harmless when it has already ended.
  virtual void Kill() = 0;
  /// Waits for the child to end and returns its exit code (128 + signal
  /// number for a child ended by a signal on POSIX systems).
  virtual Result<int> Wait() = 0;
  /// Waits at most `timeout` for the child to end; true when it has ended
  /// (and has been reaped, so Wait returns at once).
  virtual bool WaitFor(std::chrono::milliseconds timeout) = 0;
};

/// Starts a child process. Errors: "stdin pipe: <cause>", "stdout pipe:
/// <cause>", or the reason the program could not be started.
Result<std::unique_ptr<ChildProcess>> StartProcess(const ProcessOptions& options);

/// Path of the running executable.
Result<std::string> ExecutablePath();

/// True for an existing file that is not a directory.
bool FileExists(const std::string& path);

/// Joins a folder and a name with this platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

/// The folder part of a path ("" when it has none).
std::string DirName(const std::string& path);

}  // namespace orvik::platform
