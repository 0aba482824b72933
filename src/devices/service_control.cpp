/*
 * Reads and rewrites ServiceControl.ini through the INI model: bytes are decoded from UTF-8 or
 * Windows-1251 and parsed, and a write is serialised in the aligned layout, re-encoded to the
 * source encoding and replaced atomically. List joins [Name], [Switch] and [Error] by numeric key
 * and then adds monitor states; SetSwitch edits only [Switch]. mu_ is held across each whole read
 * or read-modify-write.
 */
#include "devices/service_control.h"

#include <algorithm>
#include <filesystem>

#include "devices/atomic_file.h"
#include "devices/tarvel_files.h"
#include "logging/logger.h"

namespace orvik::devices {
namespace {

constexpr int kTarvelFileMode = 0644;

// Looks up the key std::to_string(index); a missing section or key gives an empty string, which
// callers read as no entry.
std::string ValueOf(const IniDocument& doc, std::string_view section, int64_t index) {
  const IniSection* s = doc.Section(section);
  return s ? s->Get(std::to_string(index)) : std::string();
}

}  // namespace

ParsedIni DecodeAndParseINI(std::string_view bytes) {
  TarvelText decoded = DecodeTarvelFile(bytes);
  return ParsedIni{IniDocument::Parse(decoded.text), decoded.was_cp1251};
}

Result<std::string> SerialiseINI(const IniDocument& doc, bool was_cp1251) {
  auto text = doc.Serialize(IniLayout::kAligned);
  if (!text) return Error::Wrap("failed to serialize INI", text.error());
  // Only a Windows-1251 source is re-encoded, so a UTF-8 file stays UTF-8.
  if (!was_cp1251) return std::move(*text);
  auto encoded = EncodeCp1251(*text);
  if (!encoded) return Error::Wrap("failed to encode INI to Windows-1251", encoded.error());
  return std::move(*encoded);
}

std::vector<int64_t> SortedNumericKeys(const IniSection* section) {
  std::vector<int64_t> keys;
  if (!section) return keys;
  for (const auto& k : section->keys) {
    // Names that are not decimal integers are skipped; sort plus unique keeps each number once.
    if (auto v = ParseDecimalInt(k.name)) keys.push_back(*v);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

ServiceControlService::ServiceControlService(std::shared_ptr<logging::Logger> logger,
                                             std::string tarvel_path,
                                             std::shared_ptr<platform::ServiceMonitor> monitor)
    : logger_(std::move(logger)),
      path_((std::filesystem::path(tarvel_path) / "ServiceControl.ini").string()),
      monitor_(std::move(monitor)) {}

Result<ServiceControlList> ServiceControlService::List(const Context&) {
  std::lock_guard lock(mu_);
  ServiceControlList list;
  auto bytes = ReadFileIfExists(path_);
  if (!bytes) return Error::Wrap("failed to read " + path_, bytes.error());
  // A missing file is not an error: the list comes back with available still false.
  if (!bytes->has_value()) return list;
  ParsedIni parsed = DecodeAndParseINI(**bytes);
  const IniDocument& doc = parsed.doc;

  for (int64_t index : SortedNumericKeys(doc.Section("Name"))) {
    ServiceControlEntry entry;
    entry.index = index;
    entry.name = ValueOf(doc, "Name", index);
    // Names are looked up as std::to_string(index), so a key written "+1" yields an empty name
    // here and is skipped, like a genuinely empty one.
    if (entry.name.empty()) continue;
    // Only the exact text "on" counts as on; any other value or a missing key becomes "off".
    entry.switch_state = ValueOf(doc, "Switch", index) == "on" ? "on" : "off";
    entry.error = ValueOf(doc, "Error", index);
    entry.live_state = "unknown";
    list.entries.push_back(std::move(entry));
  }

  // One monitor query covers all names; an absent or empty state stays "unknown".
  if (!list.entries.empty() && monitor_) {
    std::vector<std::string> names;
    for (const auto& e : list.entries) names.push_back(e.name);
    auto states = monitor_->QueryStates(names);
    for (auto& e : list.entries) {
      auto it = states.find(e.name);
      if (it == states.end()) continue;
      e.live_state = it->second.state.empty() ? "unknown" : it->second.state;
      e.live_error = it->second.error;
    }
  }
  list.available = true;
  logger_->Debug("ServiceControl list", {{"path", path_}, {"count", list.entries.size()}});
  return list;
}

Status ServiceControlService::SetSwitch(const Context&, int64_t index, bool on) {
  std::lock_guard lock(mu_);
  auto bytes = ReadFileIfExists(path_);
  if (!bytes) return Error::Wrap("failed to read " + path_, bytes.error());
  if (!bytes->has_value()) {
    return Error::Wrap(
        "failed to read " + path_,
        Error::New("open " + path_ + ": no such file or directory", ErrorKind::kNotFound));
  }
  ParsedIni parsed = DecodeAndParseINI(**bytes);
  // The index must have a non-empty [Name]; otherwise nothing is written and kNotFound is
  // returned.
  if (ValueOf(parsed.doc, "Name", index).empty()) {
    return Error::New("unknown service index: " + std::to_string(index), ErrorKind::kNotFound);
  }
  const char* value = on ? "on" : "off";
  // Set adds the key if missing and clears its raw value; every other key keeps its text from the
  // file.
  parsed.doc.SectionOrAdd("Switch").Set(std::to_string(index), value);

  auto out = SerialiseINI(parsed.doc, parsed.was_cp1251);
  if (!out) return out.error();
  if (auto st = AtomicWriteFile(path_, *out, kTarvelFileMode); !st) {
    return Error::Wrap("failed to save " + path_, st.error());
  }
  logger_->Info("ServiceControl switch updated", {{"index", index}, {"value", value}});
  return OkStatus();
}

}  // namespace orvik::devices
