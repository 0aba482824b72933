// Windows child processes: CreateProcessW with anonymous pipes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/os.h"
#include "platform/process.h"

namespace orvik::platform {
namespace {

using os::Narrow;
using os::Widen;

// The default argument is evaluated at each call, so a bare LastError() reads the code of the call
// just before it. Callers that make other calls in between pass the code they saved.
Error LastError(DWORD code = GetLastError()) {
  std::string message = os::SystemErrorText(code);
  if (message.empty()) message = fmt::format("error {}", code);
  return Error::New(message);
}

// Quotes one argument by the rules CommandLineToArgvW reads back.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // An argument with no blank, tab, line break or quote goes in as is; an empty one is still
  // quoted, so it arrives as an empty argument instead of vanishing.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

// Holds the process handle for its whole life plus the parent's pipe ends; ended_ is set once a
// Wait has seen the process end.
class WindowsChildProcess final : public ChildProcess {
 public:
  WindowsChildProcess(HANDLE process, DWORD pid, HANDLE stdin_w, HANDLE stdout_r)
      : process_(process), pid_(pid), stdin_w_(stdin_w), stdout_r_(stdout_r) {}

  // Closing stdin first gives the child a chance to exit on end of input before it is terminated,
  // and the process handle is closed last, after Wait is done with it.
  ~WindowsChildProcess() override {
    CloseStdin();
    if (!ended_.load()) {
      Kill();
      (void)Wait();
    }
    CloseHandle(stdout_r_);
    CloseHandle(process_);
  }

  int Pid() const override { return static_cast<int>(pid_); }

  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(write_mu_);
    // stdin_w_ is null after CloseStdin, which gives the same broken-pipe kind as a child that
    // closed its end.
    if (stdin_w_ == nullptr) return Error::New("write to closed pipe", ErrorKind::kBrokenPipe);
    size_t off = 0;
    while (off < data.size()) {
      DWORD written = 0;
      // The loop resumes from the count written until every byte is out.
      if (!WriteFile(stdin_w_, data.data() + off, static_cast<DWORD>(data.size() - off), &written,
                     nullptr)) {
        DWORD code = GetLastError();
        Error err = LastError(code);
        // Both codes mean the reading end of the pipe is closed, and both map to kBrokenPipe, the
        // kind the POSIX version also uses.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
          return Error::New(err.Message(), ErrorKind::kBrokenPipe);
        }
        return err;
      }
      off += written;
    }
    return OkStatus();
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    DWORD got = 0;
    if (!ReadFile(stdout_r_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      DWORD code = GetLastError();
      // After the child's write end closes, ReadFile fails with ERROR_BROKEN_PIPE, which becomes 0
      // to match the interface's end-of-output rule.
      if (code == ERROR_BROKEN_PIPE) return size_t{0};
      return LastError(code);
    }
    return static_cast<size_t>(got);
  }

  void CloseStdin() override {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (stdin_w_ != nullptr) {
      CloseHandle(stdin_w_);
      stdin_w_ = nullptr;
    }
  }

  // A child ended here reports exit code 1 from Wait.
  void Kill() override {
    // The process handle stays open until destruction, so the id is never
    // recycled under us.
    if (!ended_.load()) TerminateProcess(process_, 1);
  }

  Result<int> Wait() override {
    std::lock_guard<std::mutex> lock(wait_mu_);
    // The process handle stays signalled once the process has ended, so repeated calls return at
    // once with the same code.
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return LastError();
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    ended_.store(true);
    return static_cast<int>(code);
  }

  bool WaitFor(std::chrono::milliseconds timeout) override {
    if (ended_.load()) return true;
    // The timeout goes straight to WaitForSingleObject, so no polling is needed; a timeout or a
    // failure both return false.
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return false;
    }
    (void)Wait();
    return true;
  }

 private:
  HANDLE process_;
  DWORD pid_;
  std::mutex write_mu_;  // guards stdin_w_ and serialises writes
  HANDLE stdin_w_;
  HANDLE stdout_r_;     // used by the single reading thread and the destructor
  std::mutex wait_mu_;  // one waiter at a time
  std::atomic<bool> ended_{false};
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> StartProcess(const ProcessOptions& options) {
  // With bInheritHandle TRUE, all four pipe handles start inheritable, and the parent's two ends
  // are made non-inheritable below.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE stdin_r = nullptr, stdin_w = nullptr, stdout_r = nullptr, stdout_w = nullptr;
  if (!CreatePipe(&stdin_r, &stdin_w, &sa, 0)) return Error::Wrap("stdin pipe", LastError());
  if (!CreatePipe(&stdout_r, &stdout_w, &sa, 0)) {
    Error err = Error::Wrap("stdout pipe", LastError());
    CloseHandle(stdin_r);
    CloseHandle(stdin_w);
    return err;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(stdin_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(stdout_r, HANDLE_FLAG_INHERIT, 0);

  std::wstring cmd;
  // With no application name, CreateProcessW finds the executable from this first quoted token,
  // which also becomes the child's argv[0].
  AppendQuoted(cmd, Widen(options.program));
  for (const auto& a : options.args) {
    cmd += L' ';
    AppendQuoted(cmd, Widen(a));
  }

  // The child's standard error is ours; it must be an inheritable handle.
  HANDLE stderr_dup = nullptr;
  // Without a usable standard error handle, the child gets a null one and only two handles are
  // listed.
  HANDLE own_stderr = GetStdHandle(STD_ERROR_HANDLE);
  if (own_stderr != nullptr && own_stderr != INVALID_HANDLE_VALUE) {
    if (!DuplicateHandle(GetCurrentProcess(), own_stderr, GetCurrentProcess(), &stderr_dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      stderr_dup = nullptr;
    }
  }

  // Only these handles reach the child, even when another thread creates
  // inheritable handles at the same moment.
  HANDLE inherited[3] = {stdin_r, stdout_w, stderr_dup};
  // The list must hold only valid handles, so the null stderr slot is left out.
  DWORD inherited_count = stderr_dup != nullptr ? 3 : 2;
  SIZE_T attr_size = 0;
  // This first call only reports the buffer size, and its failure is expected.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  // If the attribute list cannot be built, the process is still created, with a plain STARTUPINFOW
  // and ordinary inheritance of inheritable handles.
  bool have_attrs =
      InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                inherited_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = have_attrs ? sizeof(si) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdin_r;
  si.StartupInfo.hStdOutput = stdout_w;
  si.StartupInfo.hStdError = stderr_dup;
  si.lpAttributeList = have_attrs ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring dir = Widen(options.working_dir);
  // cmd.data() is passed as writable memory because CreateProcessW may modify the command line
  // buffer.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                           have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // The code is saved at once, since the cleanup calls below may overwrite the last error.
  DWORD code = GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  // The child holds its own copies of the inherited handles, so the parent closes its stderr
  // duplicate and the child's pipe ends whatever the outcome.
  if (stderr_dup != nullptr) CloseHandle(stderr_dup);
  CloseHandle(stdin_r);
  CloseHandle(stdout_w);
  if (!ok) {
    CloseHandle(stdin_w);
    CloseHandle(stdout_r);
    return Error::New(fmt::format("exec: \"{}\": {}", options.program, LastError(code).Message()));
  }
  // Only the process handle is kept, by the object; the thread handle is not needed.
  CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(
      new WindowsChildProcess(pi.hProcess, pi.dwProcessId, stdin_w, stdout_r));
}

// Starts at MAX_PATH and doubles the buffer while the result fills it, because a truncated name
// comes back with a length equal to the buffer size.
Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError();
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// A path whose attributes cannot be read counts as absent.
bool FileExists(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Either separator at the end is accepted, and an added one is a backslash. Example: ("C:\a", "b")
// gives "C:\a\b".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '\\' || last == '/') return dir + name;
  return dir + "\\" + name;
}

// Either separator counts. Example: "C:\a\b.exe" gives "C:\a", and "/x" gives "".
std::string DirName(const std::string& path) {
  size_t pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return "";
  return path.substr(0, pos);
}

}  // namespace orvik::platform
