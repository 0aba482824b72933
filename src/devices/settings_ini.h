// Reading and writing the Tarvel product's settings.ini, and reading the
// per-register key file dat.ini.
//
// The loader keeps no state between calls: every call reads the file anew.
// The one thing it owns is the lock that serialises saves, so that two
// read-modify-replace sequences on settings.ini never interleave. The program
// builds exactly one INILoader and shares it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "devices/registry.h"

namespace orvik::logging {
class Logger;
}

namespace orvik::devices {

/// One operator signing key as dat.ini describes it.
struct OperatorKeyInfo {
  std::string start_key;  ///< StartKey, as read
  std::string end_key;    ///< EndKey, as read
  std::string serial;     ///< Serial, as read
  std::string issuer;     ///< Issuer, as read
  int64_t days_left = 0;  ///< whole days until EndKey (floor)
  std::string status;     ///< "active" or "expiring"
};

/// Operator INN (the dat.ini section name) -> key description.
using OperatorKeyMap = std::map<std::string, OperatorKeyInfo>;

class INILoader {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `clock` replaces the wall clock for the key-expiry computation (tests).
  explicit INILoader(std::shared_ptr<logging::Logger> logger, Clock clock = nullptr);

  /// Reads <tarvel_path>/settings.ini and builds a complete snapshot.
  /// Thread safety: may run concurrently with anything.
  Result<SettingsPtr> LoadSettings(const std::string &tarvel_path) const;

  /// Sets `key` of section "F<index>" to `value` (both used exactly as given)
  /// and replaces settings.ini atomically, in the encoding the file had.
  /// Validation of key and value is the caller's. Saves run one at a time.
  Status SaveDeviceSetting(const std::string &tarvel_path, int64_t index, const std::string &key,
                           const std::string &value);

  /// Reads <tarvel_path>/Temp/<fiscal_number>/dat.ini. No file -> no map and
  /// no error; a file that exists yields a map (possibly empty). Expired keys
  /// and sections without a usable EndKey are left out.
  /// A fiscal number that is not all ASCII digits is refused before any path
  /// is built ("invalid fiscal number: ...").
  Result<std::optional<OperatorKeyMap>> LoadOperatorKeys(const std::string &tarvel_path,
                                                         const std::string &fiscal_number) const;

 private:
  std::shared_ptr<logging::Logger> logger_;
  Clock clock_;
  // Serialises SaveDeviceSetting from the read of settings.ini to its
  // replacement.
  std::mutex save_mu_;
};

/// The start-up load: the snapshot read from settings.ini, logging "Loaded
/// device" at debug level for each register; when the file cannot be loaded,
/// the warning "Failed to load settings.ini (will continue without device
/// configuration)" and an empty snapshot (a later reload may fill it).
SettingsPtr LoadSettingsOrEmpty(const INILoader &loader, const std::string &tarvel_path,
                                const logging::Logger &logger);

}  // namespace orvik::devices
