// Opens the browser through the command processor: cmd /c start <url>.
// Compiled only on Windows.
#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "core/os.h"
#include "platform/browser.h"

namespace orvik::platform {

Status OpenBrowser(const std::string& url) {
  std::wstring wurl = os::Widen(url);
  // The URL is built by the program from a port number, never from outside input.
  std::wstring cmd = L"cmd /c start " + wurl;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return Error::New(fmt::format("exec: \"cmd\": error {}", GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return OkStatus();
}

}  // namespace orvik::platform
