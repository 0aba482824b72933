// The device registry: the fiscal registers configured in the Tarvel
// settings.ini, held as one immutable snapshot behind a guard.
//
// Readers get shared pointers to const records and may keep them as long as
// they like without any lock; writers never change a stored snapshot but
// install a new one. A replaced snapshot shares every unchanged Device record
// and the fiscal-number map with its predecessor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::devices {

/// The [Global] section of settings.ini. Values are carried, never acted on.
/// Member initialisers are the defaults used when a key is missing or
/// malformed.
struct GlobalConfig {
  std::string www;                             ///< WWW
  int64_t chek_footer_section = -1;            ///< ChekFooterSection
  int64_t check_pay_forms = 2;                 ///< CheckPayForms
  int64_t qr_code = 0;                         ///< QrCode
  int64_t dtc = 1;                             ///< dtc
  int64_t terminal_timeout = 70;               ///< TerminalTimeout
  std::string grpc_proxy;                      ///< grpcproxy
  int64_t terminal_timeout_unlock_but = 0;     ///< TerminalTimeoutUnlockBut
  int64_t tarvel_prro_management_service = 1;  ///< TarvelPRROManagementService
};

/// One register's "F<index>" section of settings.ini, in the file's key order.
/// Member initialisers are the defaults used when a key is missing or
/// malformed.
struct DeviceConfig {
  std::string path;                       ///< Path: the register's SQLite database file
  std::string tin;                        ///< TIN: taxpayer number of the owner
  bool on = false;                        ///< On: register enabled
  bool save = false;                      ///< Save
  bool show_pint_form = true;             ///< ShowPintForm
  bool log_on = true;                     ///< LogOn
  bool fiscal_mode = true;                ///< FiscalMode
  bool use_acsk_tsp_server = false;       ///< UseACSKTSPserver
  int64_t acsksettings = 2;               ///< Acsksettings (0-11)
  bool eco_prt = false;                   ///< EcoPrt
  bool show_pint_form_x = false;          ///< ShowPintFormX
  bool automat_print_check = false;       ///< AutomatPrintCheck
  bool offline = true;                    ///< Offline
  bool automat_offline_on = true;         ///< AutomatOfflineOn
  int64_t offline_max = 500;              ///< OfflineMax
  int64_t offline_min = 50;               ///< OfflineMin
  int64_t offline_time = 0;               ///< OfflineTime
  std::string last_offline_err;           ///< LastOfflineErr (repaired on load)
  bool to_pdf = false;                    ///< ToPDF
  bool to_xml = false;                    ///< ToXML
  bool to_txt = false;                    ///< ToTXT
  int64_t export_length = 30;             ///< ExportLength
  int64_t delay = 108;                    ///< Delay
  int64_t limit_certificate = 10;         ///< LimitCertificate
  int64_t multiplayer = 1;                ///< Multiplayer
  int64_t allowable_cash = 50000;         ///< AllowableCash
  bool showacquiring = true;              ///< Showacquiring
  int64_t monht_last = 1;                 ///< MonhtLast
  int64_t del_temp_check = 3;             ///< DelTempCheck
  int64_t printer_width = 80;             ///< PrinterWidth (57 or 80 when set)
  bool show_in_taskbar = false;           ///< ShowInTaskbar
  bool indicator_visible = true;          ///< IndicatorVisible
  int64_t indicator_y = 200;              ///< IndicatorY
  int64_t indicator_step_y = 3;           ///< IndicatorStepY
  int64_t block = 0;                      ///< Block
  int64_t pdf = 0;                        ///< PDF
  int64_t check_uid = 1;                  ///< checkUID
  int64_t pull = 2;                       ///< pull
  int64_t shift_close_time = 0;           ///< shiftclosetime: minutes after midnight
  bool shift_close_time_enabled = false;  ///< shiftclosetime present and not empty
  bool shift_cash_in_out = false;         ///< shiftCashInOut
  std::string printer_name;               ///< PrinterName
};

/// One register.
struct Device {
  std::string fiscal_number;  ///< value of its [Fns] entry; the key used everywhere
  int64_t index = 0;          ///< key of its [Fns] entry; its section is "F<index>"
  DeviceConfig config;
};

using DevicePtr = std::shared_ptr<const Device>;
/// [Fns] as listed: register index -> fiscal number.
using FiscalNumberMap = std::map<int64_t, std::string>;

/// One snapshot of the registry. Never modified once stored in a Holder.
struct Settings {
  GlobalConfig global;
  /// Exactly as [Fns] lists it, including entries whose section is missing.
  /// Never null; shared between a snapshot and its replacements.
  std::shared_ptr<const FiscalNumberMap> fiscal_numbers = std::make_shared<const FiscalNumberMap>();
  /// One record per [Fns] entry whose section exists; no defined order.
  std::vector<DevicePtr> devices;
};

using SettingsPtr = std::shared_ptr<const Settings>;

/// A snapshot with no registers and an empty fiscal-number map.
SettingsPtr EmptySettings();

/// The guard around the current snapshot.
///
/// Thread safety: every method may be called from any thread.
class Holder {
 public:
  Holder() = default;
  explicit Holder(SettingsPtr settings);

  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;

  /// The current snapshot, or null when none was ever stored.
  SettingsPtr Load() const;
  /// Installs a new snapshot (used by the reload).
  void Store(SettingsPtr settings);
  /// The current snapshot's device list; empty when there is no snapshot.
  std::vector<DevicePtr> Devices() const;
  /// The device whose fiscal number equals `fiscal_number` byte for byte
  /// (first match), or null. No trimming, no case folding.
  DevicePtr FindDevice(std::string_view fiscal_number) const;

  /// Copy-and-swap update of one register: copies the found record, calls
  /// `mutate` on the copy and installs a new snapshot that differs only in that
  /// position. Returns the new record, or null (nothing changed) when there is
  /// no snapshot or no device with that fiscal number. `mutate` runs under the
  /// write lock: it must be quick and must not call back into the Holder.
  DevicePtr ReplaceDevice(std::string_view fiscal_number,
                          const std::function<void(Device &)> &mutate);

 private:
  // Guards settings_ (the pointer only; the records it points to are
  // immutable).
  mutable std::shared_mutex mu_;
  SettingsPtr settings_;
};

}  // namespace orvik::devices
