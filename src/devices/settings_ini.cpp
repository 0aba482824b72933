/*
 * Turns the Tarvel product's settings.ini into a Settings snapshot, changes one key of a register
 * section in that file, and reads a register's dat.ini of operator keys. Each entry point reads
 * the raw bytes, decodes them with DecodeTarvelFile and parses them with IniDocument. The
 * anonymous helpers then convert sections field by field, with SectionReader supplying the
 * fall-back-to-default rules. A save holds save_mu_ from its read to the atomic replacement and
 * re-encodes to Windows-1251 when the file was decoded from it. Key expiry is measured against the
 * injected clock.
 */
#include "devices/settings_ini.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/encoding.h"
#include "core/timefmt.h"
#include "devices/atomic_file.h"
#include "devices/ini.h"
#include "devices/tarvel_files.h"
#include "logging/logger.h"

namespace orvik::devices {
namespace {

namespace fs = std::filesystem;

// Permission bits given to AtomicWriteFile for the replaced settings.ini.
constexpr int kTarvelFileMode = 0644;

// Appends each part as its own path component under folder, so Join(root, {"Temp", fn, "dat.ini"})
// yields root/Temp/fn/dat.ini with the platform's separator.
std::string Join(const std::string &folder, std::initializer_list<std::string_view> parts) {
  fs::path p(folder);
  for (auto part : parts) p /= fs::path(std::string(part));
  return p.string();
}

// Readers of one section with the conversion rules of the settings file.
class SectionReader {
 public:
  // A null section is allowed; Find then returns nullptr and every reader yields its default.
  explicit SectionReader(const IniSection *section) : section_(section) {}

  // A missing key gives an empty string, so callers cannot tell absent from present-but-empty.
  std::string Text(std::string_view key) const {
    const IniKey *k = Find(key);
    return k ? k->value : std::string();
  }
  // Falls back to def both when the key is absent and when ParsePrefixedInt rejects the value, so
  // a garbled number keeps the struct's built-in default.
  int64_t Int(std::string_view key, int64_t def) const {
    const IniKey *k = Find(key);
    if (!k) return def;
    return ParsePrefixedInt(k->value).value_or(def);
  }
  // Same fallback as Int: an absent key or a value ParseFlag refuses leaves def.
  bool Flag(std::string_view key, bool def) const {
    const IniKey *k = Find(key);
    if (!k) return def;
    return ParseFlag(k->value).value_or(def);
  }
  const IniKey *Find(std::string_view key) const {
    return section_ ? section_->Find(key) : nullptr;
  }

 private:
  const IniSection *section_;
};

// Each numeric field passes its own current value as the default, so keys missing from [Global]
// keep GlobalConfig's initial values, while the text fields WWW and grpcproxy become empty.
GlobalConfig ReadGlobal(const IniSection &section) {
  SectionReader r(&section);
  GlobalConfig g;
  g.www = r.Text("WWW");
  g.chek_footer_section = r.Int("ChekFooterSection", g.chek_footer_section);
  g.check_pay_forms = r.Int("CheckPayForms", g.check_pay_forms);
  g.qr_code = r.Int("QrCode", g.qr_code);
  g.dtc = r.Int("dtc", g.dtc);
  g.terminal_timeout = r.Int("TerminalTimeout", g.terminal_timeout);
  g.grpc_proxy = r.Text("grpcproxy");
  g.terminal_timeout_unlock_but = r.Int("TerminalTimeoutUnlockBut", g.terminal_timeout_unlock_but);
  g.tarvel_prro_management_service =
      r.Int("TarvelPRROManagementService", g.tarvel_prro_management_service);
  return g;
}

// The Tarvel product may write LastOfflineErr in UTF-8 into an otherwise
// Windows-1251 file; such a value was decoded with the file and is garbled.
std::string RepairLastOfflineErr(const std::string &value, bool file_was_cp1251) {
  // Order matters. Invalid UTF-8 means the value never went through decoding as text, so it is
  // decoded on its own. Valid UTF-8 from a UTF-8 file is already right. For a Windows-1251 file,
  // the value is turned back into its original bytes; if those bytes are valid UTF-8, they were
  // UTF-8 that the file-wide decoding garbled, and they are returned. Otherwise the decoded value
  // stands.
  if (value.empty()) return value;
  if (!IsValidUtf8(value)) return DecodeTarvelFile(value).text;
  if (!file_was_cp1251) return value;
  auto raw = EncodeCp1251(value);
  if (raw && IsValidUtf8(*raw)) return *raw;
  return value;
}

// Like ReadGlobal, every flag and integer defaults to DeviceConfig's own initial value when
// missing or unparsable; file_was_cp1251 is needed only to repair LastOfflineErr.
DeviceConfig ReadDeviceConfig(const IniSection &section, bool file_was_cp1251) {
  SectionReader r(&section);
  DeviceConfig c;
  c.path = r.Text("Path");
  c.tin = r.Text("TIN");
  c.on = r.Flag("On", c.on);
  c.save = r.Flag("Save", c.save);
  c.show_pint_form = r.Flag("ShowPintForm", c.show_pint_form);
  c.log_on = r.Flag("LogOn", c.log_on);
  c.fiscal_mode = r.Flag("FiscalMode", c.fiscal_mode);
  c.use_acsk_tsp_server = r.Flag("UseACSKTSPserver", c.use_acsk_tsp_server);
  c.acsksettings = r.Int("Acsksettings", c.acsksettings);
  c.eco_prt = r.Flag("EcoPrt", c.eco_prt);
  c.show_pint_form_x = r.Flag("ShowPintFormX", c.show_pint_form_x);
  c.automat_print_check = r.Flag("AutomatPrintCheck", c.automat_print_check);
  c.offline = r.Flag("Offline", c.offline);
  c.automat_offline_on = r.Flag("AutomatOfflineOn", c.automat_offline_on);
  c.offline_max = r.Int("OfflineMax", c.offline_max);
  c.offline_min = r.Int("OfflineMin", c.offline_min);
  c.offline_time = r.Int("OfflineTime", c.offline_time);
  c.last_offline_err = RepairLastOfflineErr(r.Text("LastOfflineErr"), file_was_cp1251);
  c.to_pdf = r.Flag("ToPDF", c.to_pdf);
  c.to_xml = r.Flag("ToXML", c.to_xml);
  c.to_txt = r.Flag("ToTXT", c.to_txt);
  c.export_length = r.Int("ExportLength", c.export_length);
  c.delay = r.Int("Delay", c.delay);
  c.limit_certificate = r.Int("LimitCertificate", c.limit_certificate);
  c.multiplayer = r.Int("Multiplayer", c.multiplayer);
  c.allowable_cash = r.Int("AllowableCash", c.allowable_cash);
  c.showacquiring = r.Flag("Showacquiring", c.showacquiring);
  c.monht_last = r.Int("MonhtLast", c.monht_last);
  c.del_temp_check = r.Int("DelTempCheck", c.del_temp_check);
  c.printer_width = r.Int("PrinterWidth", c.printer_width);
  c.show_in_taskbar = r.Flag("ShowInTaskbar", c.show_in_taskbar);
  c.indicator_visible = r.Flag("IndicatorVisible", c.indicator_visible);
  c.indicator_y = r.Int("IndicatorY", c.indicator_y);
  c.indicator_step_y = r.Int("IndicatorStepY", c.indicator_step_y);
  c.block = r.Int("Block", c.block);
  c.pdf = r.Int("PDF", c.pdf);
  c.check_uid = r.Int("checkUID", c.check_uid);
  c.pull = r.Int("pull", c.pull);
  // shiftclosetime is handled by hand. A present but empty value disables it with time 0. A
  // non-empty value enables it even when the number does not parse, in which case the time becomes
  // 0. An absent key leaves both fields at their defaults.
  if (const IniKey *k = r.Find("shiftclosetime")) {
    c.shift_close_time_enabled = !k->value.empty();
    c.shift_close_time = ParseDecimalInt(TrimBlanks(k->value)).value_or(0);
  }
  c.shift_cash_in_out = r.Flag("shiftCashInOut", c.shift_cash_in_out);
  c.printer_name = r.Text("PrinterName");
  return c;
}

// Gregorian leap rule: for example, y=2024 gives February 29 days, y=2100 gives 28 (divisible by
// 100, not by 400), and y=2000 gives 29.
bool DaysInMonthOk(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// Reads 1..max_digits digits at `pos`, followed by `sep` (or the end when sep
// is 0).
bool TakeNumber(std::string_view s, size_t &pos, size_t min_digits, size_t max_digits, char sep,
                int &out) {
  // The digit loop stops once max_digits are taken, so for "123." with max 2, v=12 and the next
  // character '3' is not the separator, which makes the call fail. Extra digits are therefore
  // rejected rather than silently absorbed.
  size_t start = pos;
  int v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < max_digits) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  size_t n = pos - start;
  if (n < min_digits) return false;
  out = v;
  // A zero sep marks the last field, and the whole string must then be consumed; trailing text
  // such as " " or "Z" fails the parse.
  if (sep == 0) return pos == s.size();
  if (pos >= s.size() || s[pos] != sep) return false;
  ++pos;
  return true;
}

// "31.12.2026 23:59:59" or "1.2.2027 0:0:0", local time.
Result<SysTime> ParseKeyDate(std::string_view text) {
  size_t pos = 0;
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, sec = 0;
  // The year must have exactly four digits; all other fields take one or two. Each separator must
  // follow in order: '.', '.', ' ', ':', ':'.
  bool ok = TakeNumber(text, pos, 1, 2, '.', d) && TakeNumber(text, pos, 1, 2, '.', mo) &&
            TakeNumber(text, pos, 4, 4, ' ', y) && TakeNumber(text, pos, 1, 2, ':', h) &&
            TakeNumber(text, pos, 1, 2, ':', mi);
  ok = ok && TakeNumber(text, pos, 1, 2, 0, sec);
  // Range checks run only after all six fields are read. An impossible day such as 31 in month 4,
  // or an hour of 24, gives the same error as a malformed layout.
  if (!ok || !DaysInMonthOk(y, mo, d) || h > 23 || mi > 59 || sec > 59) {
    return Error::New("parsing time \"" + std::string(text) +
                      "\": expected day.month.year hour:minute:second");
  }
  // The fields are zero-padded into year-month-day hour:minute:second order, so ParseLocalDateTime
  // only ever sees one fixed layout.
  return ParseLocalDateTime(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, sec));
}

}  // namespace

INILoader::INILoader(std::shared_ptr<logging::Logger> logger, Clock clock)
    : logger_(std::move(logger)), clock_(std::move(clock)) {
  // Without an injected clock, expiry is computed from the system wall clock.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

Result<SettingsPtr> INILoader::LoadSettings(const std::string &tarvel_path) const {
  const std::string path = Join(tarvel_path, {"settings.ini"});
  logger_->Info("Loading settings.ini", {{"path", path}});

  // ReadFileIfExists distinguishes an I/O failure (error) from an absent file (empty optional);
  // both abort the load here, the latter as kNotFound.
  auto bytes = ReadFileIfExists(path);
  if (!bytes) {
    return Error::Wrap("failed to read settings.ini from " + path, bytes.error());
  }
  if (!bytes->has_value()) {
    return Error::Wrap(
        "failed to read settings.ini from " + path,
        Error::New("open " + path + ": no such file or directory", ErrorKind::kNotFound));
  }
  TarvelText decoded = DecodeTarvelFile(**bytes);
  IniDocument doc = IniDocument::Parse(decoded.text);

  auto settings = std::make_shared<Settings>();
  // [Global] is optional: without it, the snapshot keeps GlobalConfig defaults and only a warning
  // is logged.
  if (const IniSection *global = doc.Section("Global")) {
    settings->global = ReadGlobal(*global);
    logger_->Debug(
        "Parsed Global section",
        {{"www", settings->global.www}, {"terminal_timeout", settings->global.terminal_timeout}});
  } else {
    logger_->Warn("[Global] section not found in settings.ini");
  }

  // [Fns] is mandatory and must have at least one key, because it is the only list of registers; a
  // missing or empty section fails the whole load.
  const IniSection *fns = doc.Section("Fns");
  if (!fns) {
    return Error::Wrap("failed to parse Fns section",
                       Error::New("[Fns] section not found in settings.ini"));
  }
  if (fns->keys.empty()) {
    return Error::Wrap("failed to parse Fns section", Error::New("[Fns] section is empty"));
  }
  auto fiscal_numbers = std::make_shared<FiscalNumberMap>();
  // Each key is a decimal index and its value a fiscal number. Keys that are not decimal are
  // skipped with a warning. A repeated index overwrites the earlier value.
  for (const auto &key : fns->keys) {
    auto index = ParseDecimalInt(key.name);
    if (!index) {
      logger_->Warn(
          "Invalid Fns key",
          {{"key", key.name}, {"error", "parsing \"" + key.name + "\": invalid decimal integer"}});
      continue;
    }
    (*fiscal_numbers)[*index] = key.value;
    logger_->Debug("Found fiscal number", {{"index", *index}, {"fiscal_number", key.value}});
  }
  logger_->Info("Parsed Fns section", {{"count", fiscal_numbers->size()}});

  // Registers are built in the map's iteration order. An index whose "F<index>" section is absent
  // is dropped from devices but stays in fiscal_numbers.
  for (const auto &[index, fiscal_number] : *fiscal_numbers) {
    const std::string section_name = "F" + std::to_string(index);
    const IniSection *section = doc.Section(section_name);
    if (!section) {
      logger_->Warn("Device section not found",
                    {{"section", section_name}, {"fiscal_number", fiscal_number}});
      continue;
    }
    auto device = std::make_shared<Device>();
    device->fiscal_number = fiscal_number;
    device->index = index;
    device->config = ReadDeviceConfig(*section, decoded.was_cp1251);
    logger_->Debug("Parsed device section", {{"section", section_name},
                                             {"fiscal_number", fiscal_number},
                                             {"path", device->config.path},
                                             {"enabled", device->config.on}});
    settings->devices.push_back(std::move(device));
  }
  settings->fiscal_numbers = std::move(fiscal_numbers);
  logger_->Info("Settings loaded successfully", {{"device_count", settings->devices.size()}});
  return SettingsPtr(std::move(settings));
}

Status INILoader::SaveDeviceSetting(const std::string &tarvel_path, int64_t index,
                                    const std::string &key, const std::string &value) {
  const std::string path = Join(tarvel_path, {"settings.ini"});
  // Held across the read, the edit and the replacement; without it, two concurrent saves could
  // each read the old file and the second write would discard the first edit.
  std::lock_guard lock(save_mu_);

  auto bytes = ReadFileIfExists(path);
  if (!bytes) return Error::Wrap("failed to read settings.ini", bytes.error());
  if (!bytes->has_value()) {
    return Error::Wrap(
        "failed to read settings.ini",
        Error::New("open " + path + ": no such file or directory", ErrorKind::kNotFound));
  }
  TarvelText decoded = DecodeTarvelFile(**bytes);
  IniDocument doc = IniDocument::Parse(decoded.text);

  const std::string section_name = "F" + std::to_string(index);
  // Only existing register sections can be changed; no section is created, so an unknown index
  // yields kNotFound and the file is left untouched.
  IniSection *section = doc.Section(section_name);
  if (!section) {
    return Error::New("section [" + section_name + "] not found in settings.ini",
                      ErrorKind::kNotFound);
  }
  section->Set(key, value);

  auto text = doc.Serialize();
  if (!text) return Error::Wrap("failed to serialize settings.ini", text.error());
  std::string out = std::move(*text);
  // If the serialized text begins with this three-byte prefix, the prefix is dropped before any
  // re-encoding, so it is never written back.
  if (out.rfind("\xEF\xBB\xBF", 0) == 0) out.erase(0, 3);
  // The file is written back in the encoding it was read in; a value that Windows-1251 cannot
  // represent makes the whole save fail before anything is written.
  if (decoded.was_cp1251) {
    auto encoded = EncodeCp1251(out);
    if (!encoded) {
      return Error::Wrap("failed to encode settings.ini to Windows-1251", encoded.error());
    }
    out = std::move(*encoded);
  }
  if (auto st = AtomicWriteFile(path, out, kTarvelFileMode); !st) {
    return Error::Wrap("failed to save settings.ini", st.error());
  }
  logger_->Info("Setting saved to INI",
                {{"section", section_name}, {"key", key}, {"value", value}});
  return OkStatus();
}

Result<std::optional<OperatorKeyMap>> INILoader::LoadOperatorKeys(
    const std::string &tarvel_path, const std::string &fiscal_number) const {
  // Checked before the fiscal number becomes a path component, so it cannot steer the path outside
  // Temp.
  if (auto st = ValidateFiscalNumber(fiscal_number); !st) {
    return Error::Wrap("invalid fiscal number", st.error());
  }
  const std::string path = Join(tarvel_path, {"Temp", fiscal_number, "dat.ini"});
  auto bytes = ReadFileIfExists(path);
  if (!bytes) return Error::Wrap("failed to read dat.ini from " + path, bytes.error());
  // No dat.ini is not an error: the caller receives an empty optional, whereas an existing file
  // always yields a map, even an empty one.
  if (!bytes->has_value()) return std::optional<OperatorKeyMap>();

  IniDocument doc = IniDocument::Parse(DecodeTarvelFile(**bytes).text);
  const auto now = clock_();
  OperatorKeyMap keys;
  for (const auto &section : doc.sections()) {
    // A section with an empty name cannot be an operator entry and is ignored.
    if (section.name.empty()) continue;
    SectionReader r(&section);
    OperatorKeyInfo info;
    info.end_key = r.Text("EndKey");
    if (info.end_key.empty()) {
      logger_->Debug("Skipping dat.ini section with no EndKey",
                     {{"inn", section.name}, {"path", path}});
      continue;
    }
    auto end = ParseKeyDate(info.end_key);
    if (!end) {
      logger_->Warn("Failed to parse EndKey in dat.ini",
                    {{"inn", section.name}, {"end_key", info.end_key}, {"error", end.error()}});
      continue;
    }
    // Hours until EndKey are floored to whole days. For example, 36 hours left gives floor(1.5) =
    // 1 day, 10 hours gives 0 days, which is kept as expiring, and 1 hour past gives floor(-0.04)
    // = -1, so the key is dropped.
    double hours = std::chrono::duration<double, std::ratio<3600>>(*end - now).count();
    info.days_left = static_cast<int64_t>(std::floor(hours / 24.0));
    if (info.days_left < 0) continue;
    // Fourteen or fewer whole days left marks the key "expiring"; anything more is "active".
    info.status = info.days_left <= 14 ? "expiring" : "active";
    info.start_key = r.Text("StartKey");
    info.serial = r.Text("Serial");
    info.issuer = r.Text("Issuer");
    keys[section.name] = std::move(info);
  }
  logger_->Debug("Loaded operator keys from dat.ini",
                 {{"fiscal_number", fiscal_number}, {"path", path}, {"count", keys.size()}});
  return std::optional<OperatorKeyMap>(std::move(keys));
}

// Never fails. Any load error is logged as a warning and replaced by EmptySettings(), so start-up
// proceeds without registers.
SettingsPtr LoadSettingsOrEmpty(const INILoader &loader, const std::string &tarvel_path,
                                const logging::Logger &logger) {
  auto loaded = loader.LoadSettings(tarvel_path);
  if (!loaded) {
    logger.Warn("Failed to load settings.ini (will continue without device configuration)",
                {{"error", loaded.error()}});
    return EmptySettings();
  }
  for (const auto &device : (*loaded)->devices) {
    logger.Debug("Loaded device", {{"fiscal_number", device->fiscal_number},
                                   {"db_path", device->config.path},
                                   {"enabled", device->config.on}});
  }
  return *loaded;
}

}  // namespace orvik::devices
