// The switches of the fiscal product's own background services, kept in
// ServiceControl.ini in the Tarvel folder:
//
//   [Name]    1=TarvelSyncService      the Windows service name of entry 1
//   [Switch]  1=on                     "on" or "off" (anything else is off)
//   [Error]   1=...                    an error text the product left
//
// Listing adds each service's live state from the service monitor. A toggle
// only rewrites the entry's switch; this program never starts or stops a
// service itself.
//
// Thread safety: List and SetSwitch may be called from any thread; one lock
// serialises them, so toggles never interleave their read-modify-write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "devices/ini.h"
#include "platform/service_monitor.h"

namespace orvik::logging {
class Logger;
}

namespace orvik::devices {

struct ServiceControlEntry {
  int64_t index = 0;
  std::string name;          ///< Windows service name from [Name]
  std::string switch_state;  ///< "on" or "off" (JSON key "switch")
  std::string error;         ///< text from [Error], empty when none
  std::string live_state;    ///< "running", "stopped", ... or "unknown"
  std::string live_error;    ///< why the live state could not be read
};

struct ServiceControlList {
  bool available = false;  ///< the file exists and parsed
  std::vector<ServiceControlEntry> entries;
};

class ServiceControlService {
 public:
  ServiceControlService(std::shared_ptr<logging::Logger> logger, std::string tarvel_path,
                        std::shared_ptr<platform::ServiceMonitor> monitor);

  /// The entries in ascending index order with their live states. A missing
  /// file gives available = false and no error.
  Result<ServiceControlList> List(const Context& ctx);
  /// Sets [Switch] <index> to "on" or "off", keeping the file's encoding and
  /// every other key. Fails for an index without a service name.
  Status SetSwitch(const Context& ctx, int64_t index, bool on);

  /// Path of the switch file.
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::string path_;
  std::shared_ptr<platform::ServiceMonitor> monitor_;
  // Serialises List and SetSwitch (the read-modify-replace of the switch file).
  std::mutex mu_;
};

/// Decoded and parsed INI text with the encoding it had.
struct ParsedIni {
  IniDocument doc;
  bool was_cp1251 = false;
};
ParsedIni DecodeAndParseINI(std::string_view bytes);
/// The aligned " = " form, encoded back to Windows-1251 when the file was.
Result<std::string> SerialiseINI(const IniDocument& doc, bool was_cp1251);
/// The keys of `section` that are decimal integers, ascending, each once.
std::vector<int64_t> SortedNumericKeys(const IniSection* section);

}  // namespace orvik::devices
