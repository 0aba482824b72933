/*
 * Implements the per-register file helpers: a digits-only check of fiscal numbers before they
 * become path parts, a whole-file reader that separates a missing file from a failed read, and
 * byte-level text helpers for logs and XML. QuoteChar only feeds the validation error text, so a
 * bad character is shown readably. The UTF-8 helpers inspect lead bytes directly and never decode
 * the whole text.
 */
#include "devices/tarvel_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "devices/ini.h"

namespace orvik::devices {
namespace {

// The character starting at byte `i`, in single quotes, with control
// characters escaped and a broken UTF-8 sequence shown as U+FFFD.
std::string QuoteChar(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '\\':
        return "'\\\\'";
      case '\'':
        return "'\\''";
      case '\n':
        return "'\\n'";
      case '\r':
        return "'\\r'";
      case '\t':
        return "'\\t'";
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Other control bytes are shown as two lowercase hex digits, e.g. 0x1B becomes '\x1b'.
      return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
    }
    return std::string("'") + static_cast<char>(c) + "'";
  }
  // The lead byte gives the sequence length, e.g. 0xE2 gives 3; a stray continuation byte
  // (0x80–0xBF) gives 1 and is rejected on the next line.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  std::string_view ch = s.substr(i, len);
  // A sequence cut off by the end of s also counts as broken, e.g. lead 0xE2 with one byte after
  // it gives ch.size() 2, not 3.
  if (len == 1 || ch.size() != len || !IsValidUtf8(ch)) return "'\xEF\xBF\xBD'";
  return "'" + std::string(ch) + "'";
}

}  // namespace

Status ValidateFiscalNumber(std::string_view fiscal_number) {
  if (fiscal_number.empty()) {
    return Error::New("fiscal number is empty", ErrorKind::kInvalidArgument);
  }
  // Only ASCII '0'..'9' pass, so '/', '\\', '.' and any non-ASCII byte are refused; the loop stops
  // at the first offending byte, which is the only one reported.
  for (size_t i = 0; i < fiscal_number.size(); ++i) {
    char c = fiscal_number[i];
    if (c >= '0' && c <= '9') continue;
    return Error::New("fiscal number contains invalid character: " + QuoteChar(fiscal_number, i),
                      ErrorKind::kInvalidArgument);
  }
  return OkStatus();
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string &path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A missing path is not a stat error here; any other failure, such as a denied permission, is
  // reported.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New("stat " + path + ": " + ec.message());
  }
  if (!std::filesystem::exists(status)) return std::optional<std::string>();
  if (std::filesystem::is_directory(status)) {
    return Error::New("read " + path + ": is a directory");
  }
  errno = 0;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    // The file can vanish between the stat and the open; ENOENT then still means absent rather
    // than failed.
    if (err == ENOENT) return std::optional<std::string>();
    return Error::New("open " + path + ": " + std::strerror(err));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means either end of file or an error; ferror below tells the two apart.
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  // errno is captured before fclose, which may overwrite it.
  int err = errno;
  std::fclose(f);
  if (failed) return Error::New("read " + path + ": " + std::strerror(err));
  return std::optional<std::string>(std::move(data));
}

std::string StripXMLEncodingDecl(std::string_view xml) {
  std::string_view head = xml.substr(0, 200);
  size_t end = head.find("?>");
  if (end == std::string_view::npos) return std::string(xml);
  // Searching only before "?>" keeps an "encoding" word in the document body untouched.
  size_t enc = head.substr(0, end).find("encoding");
  if (enc == std::string_view::npos) return std::string(xml);

  size_t start = enc;
  while (start > 0 && (xml[start - 1] == ' ' || xml[start - 1] == '\t')) --start;
  size_t i = enc + std::string_view("encoding").size();
  while (i < end && (xml[i] == ' ' || xml[i] == '=')) ++i;
  size_t stop = end;
  if (i < end) {
    char quote = xml[i];
    // The closing quote is looked for only up to "?>"; when none is found, stop stays at "?>" and
    // everything from "encoding" up to it is dropped.
    size_t close = xml.substr(0, end).find(quote, i + 1);
    if (close != std::string_view::npos) stop = close + 1;
  }
  std::string out(xml.substr(0, start));
  out += xml.substr(stop);
  return out;
}

size_t IncompleteUTF8Tail(std::string_view bytes) {
  // Scans at most three bytes back. A tail E2 82 finds a 3-byte lead at i = 2 and returns 2; a
  // complete E2 82 AC reaches the lead at i = 3 and returns 0; an ASCII last byte returns 0 at
  // once.
  for (size_t i = 1; i <= 3 && i <= bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - i]);
    if (c < 0x80) return 0;
    if (c < 0xC0) continue;  // continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return i < need ? i : 0;
  }
  return 0;
}

std::string_view TrimIncompleteUTF8(std::string_view bytes) {
  return bytes.substr(0, bytes.size() - IncompleteUTF8Tail(bytes));
}

std::string FormatXMLTimestamp(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  // Characters after the 14th are ignored.
  if (t.size() < 14) return "";
  std::string out;
  out.reserve(19);
  out.append(t.substr(0, 4)).append("-").append(t.substr(4, 2)).append("-");
  out.append(t.substr(6, 2)).append(" ").append(t.substr(8, 2)).append(":");
  out.append(t.substr(10, 2)).append(":").append(t.substr(12, 2));
  return out;
}

}  // namespace orvik::devices
