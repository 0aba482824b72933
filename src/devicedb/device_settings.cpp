/*
 * Serves the register settings an administrator may edit. A read copies the registry's
 * configuration for one register into a JSON view. An update passes through ValidateSetting, then
 * the settings.ini save, then Apply inside the registry's ReplaceDevice, in that order: validation
 * sees the current configuration, and the file is written before memory changes. A change of `On`
 * then reloads the summary on a detached thread or stores the disabled placeholder.
 * SettingsHandler decodes the two requests, calls the service through its interface and answers
 * with a response type or an error.
 */
#include "devicedb/device_settings.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <charconv>
#include <thread>

#include "devicedb/database_reader.h"
#include "messaging/hub.h"
#include "messaging/reply.h"

namespace orvik::devicedb {
namespace json = boost::json;

// Field names here are the browser's names, not the keys UpdateDeviceSetting accepts; for example
// `enabled` here corresponds to the key `On`.
json::value ToJson(const DeviceSettings& s) {
  return json::object{{"fiscalNumber", s.fiscal_number},
                      {"enabled", s.enabled},
                      {"offlineMin", s.offline_min},
                      {"offlineMax", s.offline_max},
                      {"acsksettings", s.acsksettings},
                      {"useACSKTSPserver", s.use_acsk_tsp_server},
                      {"limitCertificate", s.limit_certificate},
                      {"fiscalMode", s.fiscal_mode},
                      {"ecoPrt", s.eco_prt},
                      {"automatPrintCheck", s.automat_print_check},
                      {"allowableCash", s.allowable_cash},
                      {"printerWidth", s.printer_width},
                      {"printerName", s.printer_name},
                      {"logOn", s.log_on},
                      {"shiftCloseTime", s.shift_close_time},
                      {"shiftCloseTimeEnabled", s.shift_close_time_enabled},
                      {"shiftCashInOut", s.shift_cash_in_out}};
}

namespace {

/// A plain decimal integer with an optional sign and nothing else.
bool ParseNumber(std::string_view text, int64_t& out) {
  // Only one leading '+' is dropped; std::from_chars accepts a leading '-' for signed types but
  // not '+', and rejects leading blanks. Examples: "+12" gives 12 and "-3" gives -3, while "++1",
  // "+", "" and " 5" fail. "12a" fails because the parse must end at the last character, and
  // values outside int64_t fail too.
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

// These six keys take only the exact strings "0" or "1"; matching is case-sensitive, so "on" falls
// through to the unknown-key error.
bool IsFlagKey(const std::string& key) {
  return key == "On" || key == "LogOn" || key == "EcoPrt" || key == "AutomatPrintCheck" ||
         key == "UseACSKTSPserver" || key == "shiftCashInOut";
}

// Strips the same six blank characters from both ends; "  Label 1\t" gives "Label 1", and an
// all-blank value becomes empty.
std::string TrimBlanks(std::string_view v) {
  const char* ws = " \t\r\n\v\f";
  size_t b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(v.substr(b, v.find_last_not_of(ws) - b + 1));
}

Error Invalid(std::string text) { return Error::New(std::move(text), ErrorKind::kInvalidArgument); }

}  // namespace

// Key matching is exact and case-sensitive, and the flag check comes first. The limits are checked
// against the register's current values. With offline_min 10 and offline_max 100, OfflineMin "150"
// fails against the maximum and OfflineMax "5" fails against the minimum. So moving both to
// 200..300 needs OfflineMax first, then OfflineMin.
Status ValidateSetting(const devices::DeviceConfig& c, const std::string& key,
                       const std::string& value) {
  int64_t n = 0;
  if (IsFlagKey(key)) {
    if (value != "0" && value != "1") return Invalid(fmt::format("{} must be 0 or 1", key));
    return OkStatus();
  }
  // FiscalMode is shown by GetDeviceSettings but cannot be changed through this path.
  if (key == "FiscalMode") return Invalid("FiscalMode is read-only");
  if (key == "OfflineMin") {
    if (!ParseNumber(value, n)) return Invalid("OfflineMin must be a number");
    if (n <= 0) return Invalid("OfflineMin must be greater than 0");
    if (n > c.offline_max)
      return Invalid(fmt::format("OfflineMin must be <= OfflineMax ({})", c.offline_max));
    return OkStatus();
  }
  if (key == "OfflineMax") {
    if (!ParseNumber(value, n)) return Invalid("OfflineMax must be a number");
    if (n < c.offline_min)
      return Invalid(fmt::format("OfflineMax must be >= OfflineMin ({})", c.offline_min));
    if (n > 2000) return Invalid("OfflineMax must be <= 2000");
    return OkStatus();
  }
  if (key == "Acsksettings") {
    if (!ParseNumber(value, n)) return Invalid("Acsksettings must be a number");
    if (n < 0 || n > 11) return Invalid("Acsksettings must be between 0 and 11");
    return OkStatus();
  }
  if (key == "PrinterWidth") {
    if (!ParseNumber(value, n)) return Invalid("PrinterWidth must be a number");
    if (n != 57 && n != 80) return Invalid("PrinterWidth must be 57 or 80");
    return OkStatus();
  }
  if (key == "AllowableCash") {
    if (!ParseNumber(value, n)) return Invalid("AllowableCash must be a number");
    if (n < 0) return Invalid("AllowableCash must be >= 0");
    return OkStatus();
  }
  if (key == "LimitCertificate") {
    if (!ParseNumber(value, n)) return Invalid("LimitCertificate must be a number");
    if (n < 0) return Invalid("LimitCertificate must be >= 0");
    return OkStatus();
  }
  if (key == "shiftclosetime") {
    // An empty value is accepted and makes Apply switch the close time off; any other value must
    // parse and fall in 0..1439, so "1440" and "-1" fail.
    if (value.empty()) return OkStatus();
    if (!ParseNumber(value, n)) return Invalid("shiftclosetime must be a number or empty");
    if (n < 0 || n > 1439) return Invalid("shiftclosetime must be between 0 and 1439");
    return OkStatus();
  }
  // Any printer name passes; Apply stores it trimmed, while the untrimmed text is what
  // UpdateDeviceSetting hands to settings.ini.
  if (key == "PrinterName") return OkStatus();
  return Invalid(fmt::format("unknown setting key: {}", key));
}

namespace {

/// Sets the one field of `c` that `key` names; the value has been validated.
void Apply(devices::DeviceConfig& c, const std::string& key, const std::string& value) {
  // Each branch assumes ValidateSetting has passed. Flag keys compare with "1" only, and a numeric
  // key whose value does not parse leaves its field unchanged rather than setting it to 0.
  // FiscalMode and unknown keys match no branch and change nothing.
  int64_t n = 0;
  const bool flag = value == "1";
  if (key == "On") {
    c.on = flag;
  } else if (key == "LogOn") {
    c.log_on = flag;
  } else if (key == "EcoPrt") {
    c.eco_prt = flag;
  } else if (key == "AutomatPrintCheck") {
    c.automat_print_check = flag;
  } else if (key == "UseACSKTSPserver") {
    c.use_acsk_tsp_server = flag;
  } else if (key == "shiftCashInOut") {
    c.shift_cash_in_out = flag;
  } else if (key == "shiftclosetime") {
    // An empty value switches the close time off and resets it to 0; "90" switches it on with 90.
    c.shift_close_time_enabled = !value.empty();
    c.shift_close_time = ParseNumber(value, n) ? n : 0;
  } else if (key == "PrinterName") {
    c.printer_name = TrimBlanks(value);
  } else if (ParseNumber(value, n)) {
    if (key == "OfflineMin")
      c.offline_min = n;
    else if (key == "OfflineMax")
      c.offline_max = n;
    else if (key == "Acsksettings")
      c.acsksettings = n;
    else if (key == "PrinterWidth")
      c.printer_width = n;
    else if (key == "AllowableCash")
      c.allowable_cash = n;
    else if (key == "LimitCertificate")
      c.limit_certificate = n;
  }
}

}  // namespace

SettingsService::SettingsService(std::shared_ptr<logging::Logger> logger,
                                 std::shared_ptr<devices::Holder> holder,
                                 std::shared_ptr<devices::INILoader> ini_loader,
                                 std::string tarvel_path, std::shared_ptr<DatabaseReader> reader,
                                 std::shared_ptr<messaging::Hub> hub)
    : logger_(std::move(logger)),
      holder_(std::move(holder)),
      ini_loader_(std::move(ini_loader)),
      tarvel_path_(std::move(tarvel_path)),
      reader_(std::move(reader)),
      hub_(std::move(hub)) {}

// Copies the registry's configuration field by field; a null holder or an unknown fiscal number
// gives a kNotFound error, never an empty view.
Result<DeviceSettings> SettingsService::GetDeviceSettings(const std::string& fiscal_number) {
  auto d = holder_ ? holder_->FindDevice(fiscal_number) : nullptr;
  if (!d)
    return Error::New(fmt::format("device not found: {}", fiscal_number), ErrorKind::kNotFound);
  const auto& c = d->config;
  DeviceSettings s;
  s.fiscal_number = d->fiscal_number;
  s.enabled = c.on;
  s.offline_min = c.offline_min;
  s.offline_max = c.offline_max;
  s.acsksettings = c.acsksettings;
  s.use_acsk_tsp_server = c.use_acsk_tsp_server;
  s.limit_certificate = c.limit_certificate;
  s.fiscal_mode = c.fiscal_mode;
  s.eco_prt = c.eco_prt;
  s.automat_print_check = c.automat_print_check;
  s.allowable_cash = c.allowable_cash;
  s.printer_width = c.printer_width;
  s.printer_name = c.printer_name;
  s.log_on = c.log_on;
  s.shift_close_time = c.shift_close_time;
  s.shift_close_time_enabled = c.shift_close_time_enabled;
  s.shift_cash_in_out = c.shift_cash_in_out;
  return s;
}

Status SettingsService::UpdateDeviceSetting(const std::string& fiscal_number,
                                            const std::string& key, const std::string& value) {
  // The lock also covers starting the reload thread or storing the placeholder below, but the
  // reload itself may still run after this call has returned and released it.
  std::lock_guard lock(update_mu_);
  auto device = holder_ ? holder_->FindDevice(fiscal_number) : nullptr;
  if (!device) {
    return Error::New(fmt::format("device not found: {}", fiscal_number), ErrorKind::kNotFound);
  }
  // Validation reads the configuration found under the lock, so the OfflineMin/OfflineMax bounds
  // are the ones the previous update left; a failure is wrapped under "validation failed".
  if (auto st = ValidateSetting(device->config, key, value); !st.ok()) {
    return Error::Wrap("validation failed", st.error());
  }
  if (!ini_loader_) return Error::New("failed to save setting: no settings.ini loader");
  // device->index selects the register's section in settings.ini; if the save fails, the registry
  // is left untouched.
  if (auto st = ini_loader_->SaveDeviceSetting(tarvel_path_, device->index, key, value); !st.ok()) {
    return Error::Wrap("failed to save setting", st.error());
  }
  // The file is written; nothing below undoes it.
  auto updated = holder_->ReplaceDevice(fiscal_number,
                                        [&](devices::Device& d) { Apply(d.config, key, value); });
  // Here the file already holds the new value but the registry no longer has the register; the
  // update still reports success.
  if (!updated) {
    logger_->Warn("device removed during setting update; skipping in-memory apply",
                  {{"fiscal_number", fiscal_number}, {"key", key}});
    return OkStatus();
  }
  // Only `On` touches the summary. "1" loads the register's data on a detached thread holding its
  // own copies of the reader, hub, logger and updated device, so the load can outlive this call.
  // "0" stores the disabled placeholder in this thread.
  if (key == "On" && reader_) {
    if (value == "1") {
      std::thread([reader = reader_, updated, hub = hub_, logger = logger_] {
        // Only std::exception is caught here; its message is logged under the register's fiscal
        // number.
        try {
          reader->LoadSingleDeviceData(Context::Background(), *updated, hub);
        } catch (const std::exception& e) {
          logger->Error("Panic in device data loading",
                        {{"fiscal_number", updated->fiscal_number}, {"panic", e.what()}});
        }
      }).detach();
    } else {
      reader_->StorePlaceholderForDisabledDevice(*updated, hub_);
    }
  }
  logger_->Info("Device setting updated",
                {{"fiscal_number", fiscal_number}, {"key", key}, {"value", value}});
  return OkStatus();
}

void DecodePayload(messaging::PayloadReader& in, SettingsQueryRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
}

void DecodePayload(messaging::PayloadReader& in, UpdateSettingRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("key", out.key);
  in.Read("value", out.value);
}

SettingsHandler::SettingsHandler(std::shared_ptr<logging::Logger> logger,
                                 std::shared_ptr<SettingsServiceInterface> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

// Any failure of the lookup is answered with kNotFound and the service's message.
void SettingsHandler::HandleSettingsQuery(const Context&, messaging::Client& client,
                                          const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<SettingsQueryRequest>(*logger_, client, msg);
  if (!req) return;
  auto s = service_->GetDeviceSettings(req->value.fiscal_number);
  if (!s.ok()) {
    messaging::SendError(*logger_, client, req->request_id, messaging::ErrorCode::kNotFound,
                         s.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "device.response.settings", ToJson(*s),
                          req->request_id);
}

// Every failure of UpdateDeviceSetting is answered with kValidationError, including an unknown
// register or a failed save. On success the reply echoes the three request fields with success
// set.
void SettingsHandler::HandleUpdateSetting(const Context&, messaging::Client& client,
                                          const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<UpdateSettingRequest>(*logger_, client, msg);
  if (!req) return;
  const auto& r = req->value;
  if (auto st = service_->UpdateDeviceSetting(r.fiscal_number, r.key, r.value); !st.ok()) {
    messaging::SendError(*logger_, client, req->request_id, messaging::ErrorCode::kValidationError,
                         st.error().Message());
    return;
  }
  messaging::SendResponse(
      *logger_, client, "device.response.update-setting",
      json::object{
          {"fiscalNumber", r.fiscal_number}, {"key", r.key}, {"value", r.value}, {"success", true}},
      req->request_id);
}

}  // namespace orvik::devicedb
