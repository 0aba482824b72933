// The INI dialect of the Tarvel product's files (settings.ini, dat.ini, the
// backup files, ServiceControl.ini), as a document model that round-trips:
// sections and keys keep their order, comments that precede a section or a
// key stay attached to it, flag keys (a name without value) stay bare.
//
// Reading: lines end in LF or CRLF and are trimmed; blank lines are dropped;
// ';' or '#' starts a comment line; "[name]" opens (or continues) a section;
// any other line is a key whose name runs to the first '=' or ':'. A value
// enclosed in a pair of '"' or '\'' loses them. A repeated key keeps its first
// position and its last value. A leading UTF-8 byte-order mark is ignored.
//
// Writing: CRLF line ends, no byte-order mark, one empty line between
// sections, comments as "<marker> <text>", keys as "name=value" (or, in the
// aligned layout, the name padded to the longest name of its section followed
// by " = "). A value read from the file is written back as it was there; a
// value set by the program is quoted when reading it back would otherwise
// change it (surrounding blanks, a pair of enclosing quotes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvik::devices {

/// A comment line: its marker (';' or '#') and its trimmed text.
struct IniComment {
  char marker = ';';
  std::string text;
};

struct IniKey {
  std::string name;
  std::string value;
  bool flag = false;  ///< a bare name without '=' or ':'
  std::vector<IniComment> comments;
  /// The value exactly as the file had it (quotes included), so that an
  /// untouched key is written back unchanged; cleared when the value is set.
  std::optional<std::string> raw_value;
};

struct IniSection {
  std::string name;  ///< empty for the unnamed default section
  std::vector<IniComment> comments;
  std::vector<IniKey> keys;

  const IniKey *Find(std::string_view key) const;
  IniKey *Find(std::string_view key);
  /// The key's value, or empty when the key is missing.
  std::string Get(std::string_view key) const;
  /// Sets the value (a flag key becomes a normal key); a missing key is
  /// appended after the section's last key.
  void Set(std::string_view key, std::string value);
};

/// How key lines are written.
enum class IniLayout {
  kCompact,  ///< name=value
  kAligned,  ///< name padded to the section's longest name, then " = ", then
             ///< value
};

class IniDocument {
 public:
  /// Parses UTF-8 text. The dialect accepts any input, so this never fails.
  static IniDocument Parse(std::string_view text);

  /// The section, or null. Names are case-sensitive; "" is the default section.
  const IniSection *Section(std::string_view name) const;
  IniSection *Section(std::string_view name);
  /// The section, created at the end of the document when missing.
  IniSection &SectionOrAdd(std::string_view name);

  /// Serialises the whole document. Fails when a name or value cannot be
  /// represented in the dialect (a line break or NUL, a name containing '='
  /// or ':'), since writing it would change the file's structure.
  Result<std::string> Serialize(IniLayout layout = IniLayout::kCompact) const;

  /// Sections in order of first appearance; the default section first.
  const std::vector<IniSection> &sections() const { return sections_; }

 private:
  IniDocument();
  std::vector<IniSection> sections_;           // [0] is always the default section
  std::vector<IniComment> trailing_comments_;  // comments after the last key or section
};

/// A Tarvel text file decoded to UTF-8, remembering its encoding.
struct TarvelText {
  std::string text;
  bool was_cp1251 = false;
};

/// Valid UTF-8 (pure ASCII included) is taken as it is; anything else is
/// decoded from Windows-1251. The one byte Windows-1251 leaves unassigned
/// (0x98) is decoded to U+0098, as Windows does, so that an encode back
/// restores the original bytes.
TarvelText DecodeTarvelFile(std::string_view bytes);

/// UTF-8 to Windows-1251 (U+0098 back to 0x98). Fails on a character
/// Windows-1251 cannot represent.
Result<std::string> EncodeCp1251(std::string_view utf8);

/// Integer in prefixed notation: optional sign, then "0x" hexadecimal, "0b"
/// binary, "0o" or a leading "0" octal, else decimal. No blanks allowed.
std::optional<int64_t> ParsePrefixedInt(std::string_view text);

/// Plain decimal integer with an optional sign, nothing else. Values beyond
/// the 64-bit range fail.
std::optional<int64_t> ParseDecimalInt(std::string_view text);

/// One of 1 t T true TRUE True YES yes Yes y ON on On / 0 f F false FALSE
/// False NO no No n OFF off Off; anything else gives no value.
std::optional<bool> ParseFlag(std::string_view text);

/// Trims blanks (space, tab, CR, LF, vertical tab, form feed) on both ends.
std::string_view TrimBlanks(std::string_view s);

}  // namespace orvik::devices
