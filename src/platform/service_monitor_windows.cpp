// Service monitor over the Windows service control manager.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>

#include <string>

#include "platform/service_monitor.h"

namespace orvik::platform {
namespace {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The system's message for an error code, in UTF-8, without the trailing line break.
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

ServiceLiveState QueryOne(SC_HANDLE manager, const std::string& name) {
  SC_HANDLE service = OpenServiceW(manager, Widen(name).c_str(), SERVICE_ALL_ACCESS);
  if (!service)
    return ServiceLiveState{"unknown", "open service: " + SystemMessage(GetLastError())};
  SERVICE_STATUS status{};
  BOOL ok = QueryServiceStatus(service, &status);
  DWORD err = ok ? 0 : GetLastError();
  CloseServiceHandle(service);
  if (!ok) return ServiceLiveState{"unknown", "query service: " + SystemMessage(err)};
  return ServiceLiveState{std::string(ServiceStateName(status.dwCurrentState)), ""};
}

}  // namespace

std::map<std::string, ServiceLiveState> WindowsServiceMonitor::QueryStates(
    const std::vector<std::string>& names) {
  std::map<std::string, ServiceLiveState> out;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::string error = "SCM connect failed: " + SystemMessage(GetLastError());
    for (const auto& name : names) out[name] = ServiceLiveState{"unknown", error};
    return out;
  }
  for (const auto& name : names) {
    if (!out.count(name)) out[name] = QueryOne(manager, name);
  }
  CloseServiceHandle(manager);
  return out;
}

}  // namespace orvik::platform
