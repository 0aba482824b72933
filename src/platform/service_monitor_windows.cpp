// Service monitor over the Windows service control manager.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>

#include <string>

#include "core/os.h"
#include "platform/service_monitor.h"

namespace orvik::platform {
namespace {

using os::Widen;

// The system's message for an error code, in UTF-8, without the trailing line break.
std::string SystemMessage(DWORD code) {
  // An empty system message is replaced by the bare code.
  std::string out = os::SystemErrorText(code);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

// Opens one service, reads its current state and closes the handle before returning; a failure at
// either step yields "unknown", with a prefix naming the step.
ServiceLiveState QueryOne(SC_HANDLE manager, const std::string& name) {
  SC_HANDLE service = OpenServiceW(manager, Widen(name).c_str(), SERVICE_ALL_ACCESS);
  if (!service)
    return ServiceLiveState{"unknown", "open service: " + SystemMessage(GetLastError())};
  SERVICE_STATUS status{};
  BOOL ok = QueryServiceStatus(service, &status);
  // The error is read before CloseServiceHandle, which could overwrite it.
  DWORD err = ok ? 0 : GetLastError();
  CloseServiceHandle(service);
  if (!ok) return ServiceLiveState{"unknown", "query service: " + SystemMessage(err)};
  return ServiceLiveState{std::string(ServiceStateName(status.dwCurrentState)), ""};
}

}  // namespace

std::map<std::string, ServiceLiveState> WindowsServiceMonitor::QueryStates(
    const std::vector<std::string>& names) {
  std::map<std::string, ServiceLiveState> out;
  // If the manager cannot be opened, every requested name gets the same connect error.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::string error = "SCM connect failed: " + SystemMessage(GetLastError());
    for (const auto& name : names) out[name] = ServiceLiveState{"unknown", error};
    return out;
  }
  for (const auto& name : names) {
    // A repeated name is queried once, and the map keeps one entry for it.
    if (!out.count(name)) out[name] = QueryOne(manager, name);
  }
  CloseServiceHandle(manager);
  return out;
}

}  // namespace orvik::platform
