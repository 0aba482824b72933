// Windows service wrapper over the service control manager. Interactive runs
// (console or desktop) wait for Ctrl+C; under the service manager the start
// and stop requests drive the program's hooks.
//
// Compiled only on Windows.
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/os.h"
#include "platform/service.h"

namespace orvik::platform {
namespace {

using os::Narrow;
using os::Widen;

// Captures GetLastError before anything else runs, so it must be called right after the failing
// API call. When the system has no text for the code, the message falls back to "error <code>",
// giving for example "open service: error <code>".
Error LastError(const char* what) {
  DWORD code = GetLastError();
  std::string msg = os::SystemErrorText(code);
  if (msg.empty()) msg = fmt::format("error {}", code);
  return Error::New(fmt::format("{}: {}", what, msg));
}

// Quotes one command-line argument the way CommandLineToArgvW reads it back.
std::wstring QuoteArg(const std::wstring& arg) {
  // An argument with no space, tab or quote passes through unchanged. An empty argument becomes ""
  // so it still counts as one argument when the command line is read back.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // A run of backslashes before a quote is doubled and one more escapes the quote, so `say
      // "hi"` becomes `"say \"hi\""`.
      out.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  // Trailing backslashes were already appended once, so this doubles them and the closing quote
  // stays unescaped: `C:\a b\` becomes `"C:\a b\\"`.
  out.append(backslashes, L'\\');
  out += L'"';
  return out;
}

// Owns one service-manager handle and closes it when destroyed. Copying is deleted so each handle
// is closed once, and the bool test tells whether the open call succeeded.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

class WindowsServiceWrapper;
// The service manager's callbacks carry no user pointer for ServiceMain, so
// the one wrapper of the process is reached through this pointer.
std::atomic<WindowsServiceWrapper*> g_wrapper{nullptr};

class WindowsServiceWrapper final : public ServiceWrapper {
 public:
  // The stop event is manual-reset and starts unsignaled, so once set it stays set for whichever
  // wait comes later. Constructing the wrapper also publishes it through g_wrapper for ServiceMain
  // and ConsoleHandler.
  WindowsServiceWrapper(ServiceProgram& program, ServiceDefinition def)
      : program_(program),
        def_(std::move(def)),
        stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    g_wrapper = this;
  }
  ~WindowsServiceWrapper() override {
    // g_wrapper is cleared first, so callbacks that load it afterwards find no wrapper.
    g_wrapper = nullptr;
    CloseHandle(stop_event_);
  }

  bool Interactive() const override {
    DWORD session = 0;
    // Services run in session 0; anything started by a user does not.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return true;
    return session != 0;
  }

  orvik::Status Run() override {
    if (Interactive()) return RunInteractive();
    std::wstring name = Widen(def_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsServiceWrapper::ServiceMain},
                                    {nullptr, nullptr}};
    // StartServiceCtrlDispatcherW blocks for the life of the service and calls ServiceMain. The
    // table ends with a null entry, and name must outlive the call.
    if (!StartServiceCtrlDispatcherW(table)) {
      // This error means the process was not started by the service manager, so the program runs
      // as if interactive.
      if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return RunInteractive();
      return LastError("start service dispatcher");
    }
    // A failure of the program's Start or Stop inside ServiceMain becomes Run's result.
    if (service_error_) return *service_error_;
    return OkStatus();
  }

  orvik::Status Control(const std::string& action) override {
    orvik::Status st;
    // Any failure, including an unknown action name, is passed to ControlError together with the
    // action and the display name.
    if (action == "install")
      st = Install();
    else if (action == "uninstall")
      st = Uninstall();
    else if (action == "start")
      st = StartService();
    else if (action == "stop")
      st = StopService();
    else if (action == "restart") {
      // Restart starts again only if the stop succeeded, and StopService returns only once the
      // service is really stopped.
      st = StopService();
      if (st.ok()) st = StartService();
    } else {
      st = Error::New(fmt::format("Unknown action {}", action));
    }
    if (!st.ok()) return ControlError(action, def_.display_name, st.error());
    return OkStatus();
  }

  Result<ServiceState> QueryStatus() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return LastError("open service manager");
    ScHandle svc(OpenServiceW(scm.get(), Widen(def_.name).c_str(), SERVICE_QUERY_STATUS));
    if (!svc) {
      // A missing service is reported as kNotFound so callers can tell it apart from other
      // failures.
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        return Error::New("the service is not installed", ErrorKind::kNotFound);
      }
      return LastError("open service");
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(svc.get(), &status)) return LastError("query service");
    // A pending start counts as running, while stopping, paused and the other pending states count
    // as stopped. Any other state value is returned as an error.
    switch (status.dwCurrentState) {
      case SERVICE_RUNNING:
      case SERVICE_START_PENDING:
        return ServiceState::kRunning;
      case SERVICE_STOPPED:
      case SERVICE_STOP_PENDING:
      case SERVICE_PAUSED:
      case SERVICE_PAUSE_PENDING:
      case SERVICE_CONTINUE_PENDING:
        return ServiceState::kStopped;
      default:
        return Error::New(fmt::format("unknown status {}", status.dwCurrentState));
    }
  }

 private:
  static BOOL WINAPI ConsoleHandler(DWORD type) {
    // Ctrl+C, Ctrl+Break and closing the console signal the stop event and are marked handled. Any
    // other event returns FALSE, so the next handler in the chain receives it.
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
      if (auto* w = g_wrapper.load()) SetEvent(w->stop_event_);
      return TRUE;
    }
    return FALSE;
  }

  orvik::Status RunInteractive() {
    // The handler is installed before Start, so a Ctrl+C during start-up is not lost. The event
    // stays set and the wait below returns at once.
    SetConsoleCtrlHandler(&WindowsServiceWrapper::ConsoleHandler, TRUE);
    if (auto st = program_.Start(); !st.ok()) return st;
    WaitForSingleObject(stop_event_, INFINITE);
    return program_.Stop();
  }

  // Called by the dispatcher with the wrapper as context, as registered in ServiceMain. Stop and
  // shutdown report stop-pending and then wake ServiceMain's wait. Interrogate needs no action,
  // and every other control is refused as not implemented.
  static DWORD WINAPI HandlerEx(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<WindowsServiceWrapper*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->Report(SERVICE_STOP_PENDING, NO_ERROR);
        SetEvent(self->stop_event_);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Runs on the dispatcher's thread and reaches the wrapper only through g_wrapper. It registers
  // HandlerEx, then reports start-pending, running and stopped around the program's Start, the
  // stop wait and Stop. Without a status handle nothing can be reported, so it returns at once.
  static void WINAPI ServiceMain(DWORD, LPWSTR*) {
    WindowsServiceWrapper* self = g_wrapper.load();
    if (self == nullptr) return;
    self->status_handle_ = RegisterServiceCtrlHandlerExW(Widen(self->def_.name).c_str(),
                                                         &WindowsServiceWrapper::HandlerEx, self);
    if (self->status_handle_ == nullptr) return;
    self->Report(SERVICE_START_PENDING, NO_ERROR);
    if (auto st = self->program_.Start(); !st.ok()) {
      // The failure is kept for Run, and the stop is reported with a service-specific exit code.
      self->service_error_ = st.error();
      self->Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    self->Report(SERVICE_RUNNING, NO_ERROR);
    WaitForSingleObject(self->stop_event_, INFINITE);
    if (auto st = self->program_.Stop(); !st.ok()) self->service_error_ = st.error();
    self->Report(SERVICE_STOPPED, NO_ERROR);
  }

  void Report(DWORD state, DWORD exit_code) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    // Stop and shutdown requests are accepted only while running. The two pending states get a
    // 30-second wait hint, and a service-specific error carries specific exit code 1.
    s.dwControlsAccepted =
        state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    s.dwWin32ExitCode = exit_code;
    s.dwServiceSpecificExitCode = exit_code == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    s.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 30000 : 0;
    SetServiceStatus(status_handle_, &s);
  }

  // Builds the command line from this executable's path and the definition's arguments, each
  // quoted. It refuses an existing service name with kAlreadyExists and creates an auto-start,
  // own-process service. It then sets the description and registers the event-log source.
  orvik::Status Install() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // A result equal to MAX_PATH means the path was truncated, so it is treated as a failure.
    if (n == 0 || n == MAX_PATH) return LastError("find executable");
    std::wstring cmd = QuoteArg(exe);
    for (const auto& a : def_.arguments) cmd += L" " + QuoteArg(Widen(a));

    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return LastError("open service manager");
    {
      // This handle is scoped so it is closed before the service is created.
      ScHandle existing(OpenServiceW(scm.get(), Widen(def_.name).c_str(), SERVICE_QUERY_STATUS));
      if (existing)
        return Error::New(fmt::format("service {} already exists", def_.name),
                          ErrorKind::kAlreadyExists);
    }
    ScHandle svc(CreateServiceW(scm.get(), Widen(def_.name).c_str(),
                                Widen(def_.display_name).c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return LastError("create service");
    std::wstring desc = Widen(def_.description);
    SERVICE_DESCRIPTIONW sd{desc.data()};
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &sd);
    RegisterEventSource();
    return OkStatus();
  }

  // Registers the service name as an event-log source of the Application log.
  void RegisterEventSource() {
    std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(def_.name);
    HKEY h = nullptr;
    // If the key cannot be created, the source stays unregistered and Install still succeeds.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    wchar_t msgfile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
    // The size counts the terminating null, which REG_EXPAND_SZ data includes.
    RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(msgfile),
                   sizeof(msgfile));
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                   sizeof(types));
    RegCloseKey(h);
  }

  orvik::Status Uninstall() {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return LastError("open service manager");
    // Any failure to open the service is reported as not installed.
    ScHandle svc(OpenServiceW(scm.get(), Widen(def_.name).c_str(), DELETE));
    if (!svc)
      return Error::New(fmt::format("service {} is not installed", def_.name),
                        ErrorKind::kNotFound);
    // DeleteService marks the service for deletion, and the event-log key is removed afterwards.
    if (!DeleteService(svc.get())) return LastError("delete service");
    std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(def_.name);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return OkStatus();
  }

  orvik::Status StartService() {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return LastError("open service manager");
    ScHandle svc(OpenServiceW(scm.get(), Widen(def_.name).c_str(), SERVICE_START));
    if (!svc) return LastError("open service");
    // The global qualifier calls the Windows API rather than this member of the same name.
    if (!::StartServiceW(svc.get(), 0, nullptr)) return LastError("start service");
    return OkStatus();
  }

  orvik::Status StopService() {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return LastError("open service manager");
    ScHandle svc(
        OpenServiceW(scm.get(), Widen(def_.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc) return LastError("open service");
    SERVICE_STATUS status{};
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &status)) return LastError("stop service");
    // Wait (bounded) until the service has really stopped, so restart works.
    for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
      if (!QueryServiceStatus(svc.get(), &status)) return LastError("query service");
    }
    if (status.dwCurrentState != SERVICE_STOPPED) return Error::New("service did not stop in time");
    return OkStatus();
  }

  ServiceProgram& program_;
  ServiceDefinition def_;
  HANDLE stop_event_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  std::optional<Error> service_error_;  // written by ServiceMain before Run returns
};

}  // namespace

Result<std::unique_ptr<ServiceWrapper>> NewServiceWrapper(ServiceProgram& program,
                                                          ServiceDefinition definition) {
  // The caller owns the wrapper, and creating it makes it the one g_wrapper of the process.
  return std::unique_ptr<ServiceWrapper>(new WindowsServiceWrapper(program, std::move(definition)));
}

}  // namespace orvik::platform
