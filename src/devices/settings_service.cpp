/*
 * Serves the per-register files behind the settings handler: paged reads of the register's log,
 * parsing of its last fiscal document 000.xml, and reading and changing the Z value in
 * Backup/<fiscal number>.ini. Every method first validates the fiscal number. The log and
 * last-check readers also require the register to be known to the holder, while the backup methods
 * touch only the file. All file contents go through DecodeTarvelFile before they are parsed.
 * AtoiClamped converts the XML's numeric attributes.
 */
#include "devices/settings_service.h"
#include "core/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <pugixml.hpp>

#include "core/encoding.h"
#include "devices/atomic_file.h"
#include "devices/ini.h"
#include "devices/tarvel_files.h"
#include "logging/logger.h"

namespace orvik::devices {
namespace {

namespace fs = std::filesystem;

// Permission bits for the rewritten backup ini.
constexpr int kTarvelFileMode = 0644;

std::string TarvelFile(const std::string &tarvel_path, std::initializer_list<std::string> parts) {
  fs::path p(tarvel_path);
  for (const auto &part : parts) p /= part;
  return p.string();
}

// A std::FILE that closes itself on every path.
struct FileCloser {
  void operator()(std::FILE *f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Offsets are 64-bit on both platforms, so log files over 2 GiB can still be paged.
int SeekFromStart(std::FILE *f, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(f, offset, SEEK_SET);
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

// A missing attribute or a missing node yields pugixml's empty value, which AtoiClamped turns into
// 0.
int64_t IntAttr(const pugi::xml_node &node, const char *name) {
  return AtoiClamped(node.attribute(name).value());
}
std::string TextAttr(const pugi::xml_node &node, const char *name) {
  return node.attribute(name).value();
}

}  // namespace

// Returns 0 for empty or non-numeric text, e.g. "12x" or "-". Values out of range clamp to int64
// limits instead of wrapping.
int64_t AtoiClamped(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      // Checked before multiplying, so v*10+9 can never exceed uint64; once overflow is set, the
      // remaining characters are still checked so that non-digits still yield 0.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || v > kMax + 1) return std::numeric_limits<int64_t>::min();
    // -9223372036854775808 has a magnitude of kMax+1, which cannot be negated as int64, so it maps
    // to the minimum directly.
    if (v == kMax + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(v);
  }
  if (overflow || v > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

SettingsService::SettingsService(std::shared_ptr<logging::Logger> logger,
                                 std::shared_ptr<Holder> holder, std::string tarvel_path)
    : logger_(std::move(logger)),
      holder_(std::move(holder)),
      tarvel_path_(std::move(tarvel_path)) {}

Status SettingsService::CheckRegister(const std::string &fiscal_number) const {
  if (auto st = ValidateFiscalNumber(fiscal_number); !st) {
    return Error::Wrap("invalid fiscal number", st.error());
  }
  // A null holder is treated like an unknown register and gives kNotFound.
  if (!holder_ || !holder_->FindDevice(fiscal_number)) {
    return Error::New("device not found: " + fiscal_number, ErrorKind::kNotFound);
  }
  return OkStatus();
}

Result<LogChunk> SettingsService::ReadLogChunk(const std::string &fiscal_number,
                                               const std::string &file_name, int64_t offset,
                                               int64_t limit) const {
  if (auto st = CheckRegister(fiscal_number); !st) return st.error();
  // Only the two log names can be read; anything else falls back to the current
  // log.
  const std::string name = (file_name == "log_old.txt") ? "log_old.txt" : "log.txt";
  const std::string path = TarvelFile(tarvel_path_, {"Temp", fiscal_number, name});

  LogChunk chunk;
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A missing file is not an error: the stat error is ignored and an empty chunk (total_size 0) is
  // returned just below.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::Wrap("failed to stat log file", Error::New("stat " + path + ": " + ec.message()));
  }
  if (!fs::exists(status)) return chunk;
  // A path that exists but is not a regular file reports size 0, so it yields an empty chunk
  // without being opened.
  uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (ec) {
    return Error::Wrap("failed to stat log file", Error::New("stat " + path + ": " + ec.message()));
  }
  chunk.total_size = static_cast<int64_t>(size);
  // An offset at or past the end returns total_size with no content, which lets a client detect
  // that the file shrank or rotated.
  if (offset >= chunk.total_size) return chunk;

  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    return Error::Wrap("failed to open log file",
                       Error::New("open " + path + ": " + std::strerror(errno)));
  }
  const int64_t start = offset > 0 ? offset : 0;
  if (start > 0 && SeekFromStart(f.get(), start) != 0) {
    return Error::Wrap("failed to seek in log file",
                       Error::New("seek " + path + ": " + std::strerror(errno)));
  }
  // The read is capped at what remains after start and never goes negative; e.g. total 100, offset
  // 90, limit 64 gives min(64, 10) = 10 bytes, and a limit of 0 or less reads nothing.
  const int64_t want = std::max<int64_t>(0, std::min(limit, chunk.total_size - start));
  std::string buf(static_cast<size_t>(want), '\0');
  size_t n = want > 0 ? std::fread(buf.data(), 1, buf.size(), f.get()) : 0;
  if (n < buf.size() && std::ferror(f.get())) {
    return Error::Wrap("failed to read log file",
                       Error::New("read " + path + ": " + std::strerror(errno)));
  }
  buf.resize(n);

  // Three cases. Valid UTF-8 is returned as read. Text that becomes valid after trimming a cut-off
  // trailing character reports only the trimmed length, so offset + bytes_read points at that
  // character. Anything else is decoded as a Tarvel file and counts as all n bytes read.
  if (IsValidUtf8(buf)) {
    chunk.content = std::move(buf);
    chunk.bytes_read = static_cast<int64_t>(n);
  } else if (std::string_view rest = TrimIncompleteUTF8(buf);
             rest.size() < buf.size() && IsValidUtf8(rest)) {
    // The page ends inside a character; the next page starts with it whole.
    chunk.content = std::string(rest);
    chunk.bytes_read = static_cast<int64_t>(rest.size());
  } else {
    chunk.content = DecodeTarvelFile(buf).text;
    chunk.bytes_read = static_cast<int64_t>(n);
  }
  // has_more compares against the caller's offset plus bytes consumed, e.g. 90 + 10 < 100 is
  // false, so the last page reports no more.
  chunk.has_more = offset + chunk.bytes_read < chunk.total_size;
  return chunk;
}

Result<LastCheck> SettingsService::ReadLastCheck(const std::string &fiscal_number) const {
  if (auto st = CheckRegister(fiscal_number); !st) return st.error();
  const std::string path = TarvelFile(tarvel_path_, {"Temp", fiscal_number, "000.xml"});

  LastCheck check;
  auto bytes = ReadFileIfExists(path);
  if (!bytes) return Error::Wrap("failed to read 000.xml", bytes.error());
  // A missing or empty 000.xml returns a LastCheck whose found is left unset; it is not an error.
  if (!bytes->has_value() || (*bytes)->empty()) return check;

  // The text is UTF-8 from here on, whatever the declaration said.
  const std::string xml = StripXMLEncodingDecl(DecodeTarvelFile(**bytes).text);
  // found and raw_xml are set before parsing, so a document that fails to parse, or whose root is
  // not RQ, is still returned with its raw text.
  check.found = true;
  check.raw_xml = xml;

  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (!parsed || std::string_view(root.name()) != "RQ") {
    std::string error = parsed ? "root element is " + std::string(root.name()) + ", not RQ"
                               : std::string(parsed.description());
    logger_->Debug("Last check XML structure not recognized, returning raw content",
                   {{"fiscal_number", fiscal_number}, {"error", error}});
    return check;
  }

  // pugixml yields empty nodes for missing children, so a missing DAT, MAC or TS gives empty
  // strings and zeros rather than failing.
  pugi::xml_node dat = root.child("DAT");
  check.fiscal_number = TextAttr(dat, "FN");
  check.tax_number = TextAttr(dat, "TN");
  check.doc_index = IntAttr(dat, "DI");
  check.mac = root.child("MAC").text().get();
  check.timestamp = FormatXMLTimestamp(dat.child("TS").text().get());

  pugi::xml_node body = dat.child("C");
  // Only a C element with a T attribute or P children is read as a receipt; any other body keeps
  // just the header fields.
  if (body.attribute("T") || body.child("P")) {
    check.check_type = IntAttr(body, "T");
    pugi::xml_node end = body.child("E");
    check.check_number = IntAttr(end, "NO");
    check.total_sum = IntAttr(end, "SM");
    // The end element's TS, when present, overrides the timestamp taken from DAT.
    if (end.attribute("TS")) check.timestamp = FormatXMLTimestamp(end.attribute("TS").value());
    for (pugi::xml_node p : body.children("P")) {
      // Lines whose NM is blank or whitespace-only are skipped; discounts and payments are kept as
      // they are.
      if (TrimBlanks(p.attribute("NM").value()).empty()) continue;
      check.items.push_back(LastCheckItem{IntAttr(p, "N"), TextAttr(p, "C"), TextAttr(p, "NM"),
                                          IntAttr(p, "SM"), IntAttr(p, "Q"), IntAttr(p, "PRC"),
                                          TextAttr(p, "TX")});
    }
    for (pugi::xml_node d : body.children("D")) {
      check.discounts.push_back(LastCheckDiscount{IntAttr(d, "N"), IntAttr(d, "NI"),
                                                  IntAttr(d, "SM"), TextAttr(d, "TX")});
    }
    for (pugi::xml_node m : body.children("M")) {
      check.payments.push_back(
          LastCheckPayment{IntAttr(m, "N"), TextAttr(m, "T"), TextAttr(m, "NM"), IntAttr(m, "SM")});
    }
    logger_->Debug("Last check loaded", {{"fiscal_number", fiscal_number},
                                         {"items", check.items.size()},
                                         {"total_sum", check.total_sum}});
  } else {
    logger_->Debug("Last check loaded (raw XML, unrecognized structure)",
                   {{"fiscal_number", fiscal_number}});
  }
  return check;
}

Result<BackupInfo> SettingsService::GetBackupInfo(const std::string &fiscal_number) const {
  if (auto st = ValidateFiscalNumber(fiscal_number); !st) {
    return Error::Wrap("invalid fiscal number", st.error());
  }
  const std::string path = TarvelFile(tarvel_path_, {"Backup", fiscal_number + ".ini"});
  BackupInfo info;
  info.fiscal_number = fiscal_number;
  auto bytes = ReadFileIfExists(path);
  if (!bytes) return Error::Wrap("failed to read backup ini", bytes.error());
  // Without a backup file, the register counts as having no backup: info is returned with only
  // fiscal_number set and enabled not switched on.
  if (!bytes->has_value()) return info;

  IniDocument doc = IniDocument::Parse(DecodeTarvelFile(**bytes).text);
  info.enabled = true;
  if (const IniSection *upload = doc.Section("Upload")) {
    // Z is parsed only when the key exists; an unparsable value becomes 0. The other Upload fields
    // are trimmed copies of Get's result.
    if (const IniKey *z = upload->Find("Z")) info.z = ParsePrefixedInt(z->value).value_or(0);
    info.last_order = std::string(TrimBlanks(upload->Get("LastOrder")));
    info.start_attempt = std::string(TrimBlanks(upload->Get("StartAttempt")));
    info.date_error = std::string(TrimBlanks(upload->Get("DateError")));
    info.last_error = std::string(TrimBlanks(upload->Get("LastError")));
  }
  // An error is reported only for a non-empty LastError that is not "OK" in any letter case, so
  // "ok" or an empty value counts as healthy.
  info.has_error = !info.last_error.empty() && !EqualFoldAscii(info.last_error, "OK");
  return info;
}

Status SettingsService::UpdateBackupZ(const std::string &fiscal_number, int64_t z) const {
  if (auto st = ValidateFiscalNumber(fiscal_number); !st) {
    return Error::Wrap("invalid fiscal number", st.error());
  }
  if (z < 0) return Error::New("z must be >= 0", ErrorKind::kInvalidArgument);
  const std::string path = TarvelFile(tarvel_path_, {"Backup", fiscal_number + ".ini"});

  auto bytes = ReadFileIfExists(path);
  if (!bytes) return Error::Wrap("failed to read backup ini", bytes.error());
  if (!bytes->has_value()) {
    return Error::Wrap(
        "failed to read backup ini",
        Error::New("open " + path + ": no such file or directory", ErrorKind::kNotFound));
  }
  TarvelText decoded = DecodeTarvelFile(**bytes);
  IniDocument doc = IniDocument::Parse(decoded.text);
  // Creates [Upload] when it is missing and overwrites any existing Z, so the rest of the file is
  // carried over unchanged.
  doc.SectionOrAdd("Upload").Set("Z", std::to_string(z));

  auto text = doc.Serialize(IniLayout::kAligned);
  if (!text) return Error::Wrap("failed to serialize backup ini", text.error());
  std::string out = std::move(*text);
  // Written back in the encoding it was read in; text that Windows-1251 cannot represent fails the
  // update before the file is touched.
  if (decoded.was_cp1251) {
    auto encoded = EncodeCp1251(out);
    if (!encoded)
      return Error::Wrap("failed to encode backup ini to Windows-1251", encoded.error());
    out = std::move(*encoded);
  }
  if (auto st = AtomicWriteFile(path, out, kTarvelFileMode); !st) {
    return Error::Wrap("failed to save backup ini", st.error());
  }
  logger_->Info("Backup Z updated", {{"fiscal_number", fiscal_number}, {"z", z}});
  return OkStatus();
}

}  // namespace orvik::devices
