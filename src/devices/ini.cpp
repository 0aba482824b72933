/*
 * Parses and writes INI text while keeping comments and the original text of values, and parses
 * the integers and flags found in values. IniDocument holds its sections in file order, and the
 * first is always an unnamed default section. Parse collects comment lines until the next header
 * or key and attaches them there. It merges repeated sections and keys and keeps each raw value.
 * Serialize writes everything back with CRLF line ends, optionally with aligned "=" signs, and
 * refuses names or values that could not be read back the same way.
 */
#include "devices/ini.h"

#include <algorithm>
#include <limits>

#include "core/encoding.h"

namespace orvik::devices {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Number of code points, for aligning key names that are not ASCII.
size_t DisplayLength(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so a four-letter
    // Cyrillic key of 8 bytes counts as 4.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsQuoted(std::string_view v) {
  // Needs at least two characters, so a lone quote does not count. The closing quote must match
  // the opening one, so "a' is not quoted.
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the character set.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void AppendComments(std::string &out, const std::vector<IniComment> &comments) {
  for (const auto &c : comments) {
    out += c.marker;
    out += ' ';
    out += c.text;
    out += "\r\n";
  }
}

// The written form of a value: quoted when reading it back unquoted would
// lose blanks or a pair of enclosing quotes.
std::string ValueText(const std::string &value) {
  if (value.empty()) return value;
  if (IsBlank(value.front()) || IsBlank(value.back()) || IsQuoted(value)) {
    return "\"" + value + "\"";
  }
  return value;
}

// A '=' or ':' inside a name would be taken as the separator when the file is read back.
Status CheckName(std::string_view what, std::string_view name) {
  if (HasLineBreakOrNul(name) || name.find_first_of("=:") != std::string_view::npos) {
    return Error::New(std::string(what) + " name cannot be written: " + std::string(name),
                      ErrorKind::kInvalidArgument);
  }
  return OkStatus();
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

const IniKey *IniSection::Find(std::string_view key) const {
  for (const auto &k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

IniKey *IniSection::Find(std::string_view key) {
  for (auto &k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

std::string IniSection::Get(std::string_view key) const {
  const IniKey *k = Find(key);
  return k ? k->value : std::string();
}

// Reset the flag and raw text so that Serialize writes the new value through ValueText and not the
// old raw text. A new key is appended at the end of the section.
void IniSection::Set(std::string_view key, std::string value) {
  if (IniKey *k = Find(key)) {
    k->value = std::move(value);
    k->flag = false;
    k->raw_value.reset();
    return;
  }
  IniKey k;
  k.name = std::string(key);
  k.value = std::move(value);
  keys.push_back(std::move(k));
}

// Index 0 is the default section for keys before any header; Parse and Serialize rely on it being
// first.
IniDocument::IniDocument() { sections_.emplace_back(); }

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  size_t current = 0;               // index into sections_
  std::vector<IniComment> pending;  // comments waiting for their section or key
  size_t pos = 0;
  // Uses <= so a last line without '\n' is still read. Text ending in '\n' gives one extra empty
  // line, which is skipped.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    // Trimming also removes the '\r' of CRLF lines.
    std::string_view line = TrimBlanks(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty()) continue;

    // Only a line that starts with a marker is a comment, so a ';' after a value stays part of
    // that value.
    if (line.front() == ';' || line.front() == '#') {
      pending.push_back(IniComment{line.front(), std::string(TrimBlanks(line.substr(1)))});
      continue;
    }
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(TrimBlanks(line.substr(1, line.size() - 2)));
      auto it = std::find_if(doc.sections_.begin(), doc.sections_.end(),
                             [&](const IniSection &s) { return s.name == name; });
      // A header with an empty name, such as "[ ]", maps to the default section. A repeated header
      // reuses its earlier section, which receives the pending comments.
      if (it == doc.sections_.end() || name.empty()) {
        if (name.empty()) {
          it = doc.sections_.begin();
        } else {
          IniSection section;
          section.name = std::move(name);
          doc.sections_.push_back(std::move(section));
          it = doc.sections_.end() - 1;
        }
      }
      current = static_cast<size_t>(it - doc.sections_.begin());
      auto &comments = doc.sections_[current].comments;
      comments.insert(comments.end(), pending.begin(), pending.end());
      pending.clear();
      continue;
    }

    IniKey key;
    // The first '=' or ':' separates, so "a:b=c" gives key "a" with value "b=c". A line with
    // neither becomes a flag key with no value.
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      key.name = std::string(line);
      key.flag = true;
    } else {
      key.name = std::string(TrimBlanks(line.substr(0, sep)));
      std::string_view value = TrimBlanks(line.substr(sep + 1));
      // raw_value keeps the quotes so the value is written back as it was. value has one enclosing
      // pair removed, so "\"x\"" reads as x.
      key.raw_value = std::string(value);
      if (IsQuoted(value)) value = value.substr(1, value.size() - 2);
      key.value = std::string(value);
    }
    IniSection &section = doc.sections_[current];
    // A repeated key keeps its first position; the later value wins and comments from both are
    // kept.
    if (IniKey *existing = section.Find(key.name)) {
      existing->value = std::move(key.value);
      existing->flag = key.flag;
      existing->raw_value = std::move(key.raw_value);
      existing->comments.insert(existing->comments.end(), pending.begin(), pending.end());
    } else {
      key.comments = std::move(pending);
      section.keys.push_back(std::move(key));
    }
    pending.clear();
  }
  // Comments after the last header or key belong to no entry and are written at the end.
  doc.trailing_comments_ = std::move(pending);
  return doc;
}

const IniSection *IniDocument::Section(std::string_view name) const {
  for (const auto &s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

IniSection *IniDocument::Section(std::string_view name) {
  for (auto &s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

IniSection &IniDocument::SectionOrAdd(std::string_view name) {
  if (IniSection *s = Section(name)) return *s;
  IniSection section;
  section.name = std::string(name);
  sections_.push_back(std::move(section));
  return sections_.back();
}

Result<std::string> IniDocument::Serialize(IniLayout layout) const {
  std::string out;
  bool first = true;
  for (const auto &section : sections_) {
    // The default section is recognized by its address, because its name may match another
    // section's.
    bool is_default = &section == &sections_.front();
    if (is_default && section.keys.empty()) {
      // Comments before the first header belong to the first section; a
      // default section without keys has none of its own, but keep any.
      if (section.comments.empty()) continue;
    }
    if (!is_default) {
      if (HasLineBreakOrNul(section.name)) {
        return Error::New("section name cannot be written: " + section.name,
                          ErrorKind::kInvalidArgument);
      }
    }
    // Sections after the first are separated by a blank line.
    if (!first) out += "\r\n";
    first = false;
    AppendComments(out, section.comments);
    if (!is_default) out += "[" + section.name + "]\r\n";

    size_t width = 0;
    // Aligned layout pads every name to the longest one in the section; for keys "a" and "abc"
    // this gives "a   = v" and "abc = v".
    if (layout == IniLayout::kAligned) {
      for (const auto &k : section.keys) width = std::max(width, DisplayLength(k.name));
    }
    for (const auto &k : section.keys) {
      if (auto st = CheckName("key", k.name); !st) return st.error();
      if (HasLineBreakOrNul(k.value)) {
        return Error::New("value of " + k.name + " contains a line break",
                          ErrorKind::kInvalidArgument);
      }
      AppendComments(out, k.comments);
      out += k.name;
      if (!k.flag) {
        if (layout == IniLayout::kAligned) {
          out.append(width - DisplayLength(k.name), ' ');
          out += " = ";
        } else {
          out += '=';
        }
        // A parsed value is written back exactly as read. A value set through Set is quoted only
        // where ValueText requires it.
        out += k.raw_value ? *k.raw_value : ValueText(k.value);
      }
      out += "\r\n";
    }
  }
  if (!trailing_comments_.empty()) {
    if (!first) out += "\r\n";
    AppendComments(out, trailing_comments_);
  }
  // A file with sections ends right after its last key line; the CRLF of
  // that line stays, as every line ends in CRLF.
  return out;
}

TarvelText DecodeTarvelFile(std::string_view bytes) {
  DecodedText d = DecodeTarvelText(bytes);
  return TarvelText{std::move(d.text), d.was_cp1251};
}

Result<std::string> EncodeCp1251(std::string_view utf8) { return Utf8ToCp1251(utf8); }

namespace {

std::optional<uint64_t> ParseDigits(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Overflow test: v * base + d fits in uint64 exactly when v <= (max - d) / base, so the check
    // runs before the multiplication.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<int64_t> ApplySign(bool negative, std::optional<uint64_t> magnitude) {
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // A magnitude of 2^63 is valid only when negative. It is returned as INT64_MIN directly
    // because negating it as int64 would overflow.
    if (*magnitude > kMaxPos + 1) return std::nullopt;
    if (*magnitude == kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::pair<bool, std::string_view> TakeSign(std::string_view s) {
  bool negative = false;
  // Only one sign is taken, so "--5" fails in ParseDigits.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  return {negative, s};
}

}  // namespace

std::optional<int64_t> ParsePrefixedInt(std::string_view text) {
  auto [negative, s] = TakeSign(text);
  int base = 10;
  // "0x1F" gives 31, "0b101" gives 5, and "0o17" and "017" give 15. A bare leading zero means
  // octal, so "09" fails; a single "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  return ApplySign(negative, ParseDigits(s, base));
}

// Decimal only, with no prefixes, so "0x10" fails while "010" gives 10.
std::optional<int64_t> ParseDecimalInt(std::string_view text) {
  auto [negative, s] = TakeSign(text);
  return ApplySign(negative, ParseDigits(s, 10));
}

std::optional<bool> ParseFlag(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T", "true", "TRUE", "True", "YES",
                                               "yes", "Yes", "y", "ON",   "on",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F", "false", "FALSE", "False", "NO",
                                                "no", "No", "n", "OFF",   "off",   "Off"};
  // Matching is exact and case-sensitive against the listed spellings, with no trimming, so "tRue"
  // or " 1" give nullopt.
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace orvik::devices
