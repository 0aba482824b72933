/*
 * Pulls values out of the fiscal server's result texts by plain substring search, never by parsing
 * XML. MatchAttr scans for an attribute name and applies the word-start rule, then ValueAt checks
 * for `=` and a quoted value. One QuoteFinder per scan remembers where each quote kind runs out.
 * FindStatusBarLines uses the same pieces for the numbered L attributes, and ParseStatusBarXML
 * decodes, sorts and collects them. Each operation parser first tests its error attribute and
 * returns early with formatted error text when it is set; otherwise it reads its fields, using
 * AtoiSafe and ParseMoneyToKopiykas for saturated integer conversion.
 */
#include "fiscal/result_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "core/encoding.h"

namespace orvik::fiscal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// MatchAttr calls this only while pos + name.size() <= text.size(), so the subtraction never
// wraps. Case folding covers ASCII letters only.
bool NameAt(std::string_view text, size_t pos, std::string_view name, bool ignore_case) {
  if (text.size() - pos < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = text[pos + i];
    char b = name[i];
    if (ignore_case ? Lower(a) != Lower(b) : a != b) return false;
  }
  return true;
}

// Finds the closing quote for a value opening at `start`. Once a quote kind
// is known to be missing from some point on, later searches fail at once, so
// a whole scan stays linear.
class QuoteFinder {
 public:
  explicit QuoteFinder(std::string_view text) : text_(text) {}
  // Example: if a search for ' from 40 finds none, 40 is recorded, and a later search from 55
  // returns npos without scanning. A search from 10 still scans, because a quote may lie between
  // 10 and 40.
  size_t Find(char quote, size_t start) {
    size_t& missing_from = quote == '\'' ? single_missing_from_ : double_missing_from_;
    if (start >= missing_from) return std::string_view::npos;
    size_t pos = text_.find(quote, start);
    if (pos == std::string_view::npos) missing_from = std::min(missing_from, start);
    return pos;
  }

 private:
  std::string_view text_;
  size_t single_missing_from_ = std::string_view::npos;
  size_t double_missing_from_ = std::string_view::npos;
};

// Matches `=` and a quoted value at `pos` (just after the name). On success
// sets the value range and the end of the match.
bool ValueAt(std::string_view text, size_t pos, bool spaces, QuoteFinder& quotes,
             size_t* value_begin, size_t* value_end) {
  // Without `spaces`, the `=` must follow the name at once and the quote must follow the `=`. The
  // value has no escapes and runs to the next quote of the same kind: `A="a'b"` gives a'b.
  if (spaces) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  }
  if (pos >= text.size() || text[pos] != '=') return false;
  ++pos;
  if (spaces) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  }
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return false;
  char quote = text[pos];
  size_t close = quotes.Find(quote, pos + 1);
  if (close == std::string_view::npos) return false;
  *value_begin = pos + 1;
  *value_end = close;
  return true;
}

// Every parser below treats an absent Err (empty) or "0" as success.
bool IsClear(std::string_view err) { return err.empty() || err == "0"; }

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (IsSpace(s[b]) || s[b] == '\v')) ++b;
  size_t e = s.size();
  while (e > b && (IsSpace(s[e - 1]) || s[e - 1] == '\v')) --e;
  return s.substr(b, e - b);
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

constexpr std::string_view kNoLines = "No receipt lines found in StatusBarXML response";

// The error text of the three message parsers: "Err=<e>" plus " <help>".
std::string MessageErrText(std::string_view text) {
  std::string e = MatchAttr(kSmErrPattern, text);
  if (IsClear(e)) return "";
  std::string h = MatchAttr(kSmErrHelpPattern, text);
  std::string out = "Err=" + e;
  if (!h.empty()) out += " " + h;
  return out;
}

}  // namespace

// The first position where both the name and a quoted value match wins. With word_start, the text
// `xErr="5" Err="7"` yields "7"; without it, it yields "5". A fresh QuoteFinder is needed per
// call, because its memory belongs to one text.
std::string MatchAttr(const AttrPattern& pattern, std::string_view text) {
  QuoteFinder quotes(text);
  const std::string_view name = pattern.name;
  for (size_t pos = 0; pos + name.size() <= text.size(); ++pos) {
    if (!NameAt(text, pos, name, pattern.ignore_case)) continue;
    if (pattern.word_start && pos > 0 && IsWordChar(text[pos - 1])) continue;
    size_t vb = 0, ve = 0;
    if (ValueAt(text, pos + name.size(), pattern.space_around_equals, quotes, &vb, &ve)) {
      return std::string(text.substr(vb, ve - vb));
    }
  }
  return "";
}

// Example: `L2="b" L1="a"` gives {2,"b"} then {1,"a"}, in text order; ParseStatusBarXML does the
// sorting.
std::vector<StatusBarLine> FindStatusBarLines(std::string_view text) {
  std::vector<StatusBarLine> lines;
  QuoteFinder quotes(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t l = text.find('L', pos);
    if (l == std::string_view::npos) break;
    size_t d = l + 1;
    while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
    size_t vb = 0, ve = 0;
    // An L with no digits after it, or with no `=` and quote, resumes the scan just past that L.
    if (d == l + 1 || !ValueAt(text, d, false, quotes, &vb, &ve)) {
      pos = l + 1;
      continue;
    }
    std::string_view digits = text.substr(l + 1, d - l - 1);
    int64_t number = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      lines.push_back({number, UnescapeHtml(text.substr(vb, ve - vb))});
    }
    // Resuming after the closing quote keeps an L inside a value from starting a match. A value
    // whose number overflows is skipped the same way.
    pos = ve + 1;
  }
  return lines;
}

// Example: `<?xml version="1.0" encoding="windows-1251"?>` becomes `<?xml version="1.0"?>`. Only
// the `?>` within the first 200 bytes is used, and any text without a quoted encoding value is
// returned unchanged.
std::string StripXmlEncodingDecl(std::string_view text) {
  size_t end = text.substr(0, 200).find("?>");
  if (end == std::string_view::npos) return std::string(text);
  size_t enc = text.substr(0, end).find("encoding");
  if (enc == std::string_view::npos) return std::string(text);
  size_t p = enc + std::string_view("encoding").size();
  while (p < end && (text[p] == ' ' || text[p] == '=')) ++p;
  if (p >= end || (text[p] != '"' && text[p] != '\'')) return std::string(text);
  size_t close = text.substr(0, end).find(text[p], p + 1);
  if (close == std::string_view::npos) return std::string(text);
  size_t start = enc;
  while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
  std::string out(text.substr(0, start));
  out.append(text.substr(close + 1));
  return out;
}

Result<CheckPreviewData> ParseStatusBarXML(std::string_view raw) {
  // Any text that is not valid UTF-8 is converted from Windows-1251 first, so every later search
  // runs on UTF-8. The declaration is then stripped so the text no longer names its old encoding.
  std::string text = IsValidUtf8(raw) ? std::string(raw) : Cp1251ToUtf8(raw);
  text = StripXmlEncodingDecl(text);
  std::vector<StatusBarLine> found = FindStatusBarLines(text);
  CheckPreviewData data;
  // Missing lines come back as a value with found=false, not as an error result.
  if (found.empty()) {
    data.found = false;
    data.error = std::string(kNoLines);
    return data;
  }
  // The stable sort keeps lines with the same number in text order.
  std::stable_sort(found.begin(), found.end(), [](const StatusBarLine& a, const StatusBarLine& b) {
    return a.number < b.number;
  });
  data.lines.reserve(found.size());
  for (auto& l : found) data.lines.push_back(std::move(l.text));
  data.line_count = static_cast<int64_t>(data.lines.size());
  data.found = true;
  data.loaded_at = std::chrono::system_clock::now();
  // line_count defaults to the number of lines found, and CL overrides it only when CL is a whole
  // integer. With 10 lines, CL="12" gives 12, while CL="x" keeps 10.
  if (auto cl = ParseInt64(MatchAttr(kClPattern, text))) data.line_count = *cl;
  if (std::string id = MatchAttr(kCheckIdPattern, text); !id.empty()) data.check_id = std::move(id);
  if (std::string fn = MatchAttr(kFnAttrPattern, text); !fn.empty()) data.fn = std::move(fn);
  return data;
}

// Example: Err="5" with ErrHelp="Paper" gives "Err=5: Paper"; without ErrHelp it gives "Err=5".
std::string OleErrText(std::string_view err, std::string_view text) {
  std::string help = MatchAttr(kErrHelpPattern, text);
  if (help.empty()) return "Err=" + std::string(err);
  return fmt::format("Err={}: {}", err, help);
}

ShiftStatus ParseShiftStatusXML(const std::string& fiscal_number, std::string_view text) {
  ShiftStatus s;
  s.fiscal_number = fiscal_number;
  std::string e = MatchAttr(kOleErrPattern, text);
  if (!IsClear(e)) {
    s.error = OleErrText(e, text);
    return s;
  }
  s.shift_number = AtoiSafe(MatchAttr(kShiftNumberPattern, text));
  // A missing or unparsable ShiftNumber gives 0, so the shift counts as closed.
  s.shift_open = s.shift_number != 0;
  s.local_check_number = AtoiSafe(MatchAttr(kLocalCheckNumPattern, text));
  s.cashier = MatchAttr(kCashierPattern, text);
  s.shift_start = MatchAttr(kShiftStartPattern, text);
  s.offline = MatchAttr(kOfflinePattern, text) == "1";
  s.cash_balance = ParseMoneyToKopiykas(MatchAttr(kCashBalancePattern, text));
  return s;
}

ShiftOpenResult ParseOpenShiftResult(std::string_view text) {
  ShiftOpenResult r;
  std::string e = MatchAttr(kOleErrPattern, text);
  if (!IsClear(e)) {
    r.error = OleErrText(e, text);
    return r;
  }
  r.success = true;
  r.shift_number = AtoiSafe(MatchAttr(kShiftNumberPattern, text));
  return r;
}

SaleResult ParseSaleResult(std::string_view text) {
  SaleResult r;
  std::string e = MatchAttr(kOleErrPattern, text);
  if (!IsClear(e)) {
    r.error = OleErrText(e, text);
    return r;
  }
  r.success = true;
  r.check_fiscal_number = MatchAttr(kCheckIdPattern, text);
  // The text is read a second time for its lines. A CheckID found in the raw text wins; the one
  // read from the converted text is only a fallback.
  auto parsed = ParseStatusBarXML(text);
  if (!parsed.ok()) return r;
  r.lines = std::move(parsed->lines);
  if (r.check_fiscal_number.empty()) r.check_fiscal_number = parsed->check_id;
  return r;
}

CashOpResult ParseCashOpResult(std::string_view text) {
  CashOpResult r;
  std::string e = MatchAttr(kOleErrPattern, text);
  if (!IsClear(e)) {
    r.error = OleErrText(e, text);
    return r;
  }
  r.success = true;
  r.check_fiscal_number = MatchAttr(kCheckIdPattern, text);
  return r;
}

AddOperatorResult ParseAddOperatorStatusXML(std::string_view text) {
  AddOperatorResult r;
  std::string e = MatchAttr(kAoErrPattern, text);
  if (!IsClear(e)) {
    // This error carries the whole result text, not ErrHelp.
    r.error = "Err=" + e + " " + std::string(text);
    return r;
  }
  r.updated = MatchAttr(kAoUpdatePattern, text) == "1";
  r.name = MatchAttr(kAoNamePattern, text);
  r.inn = MatchAttr(kAoInnPattern, text);
  return r;
}

CheckCloudURL ParseCheckCloudURLStatusXML(std::string_view text, bool ok) {
  CheckCloudURL r;
  r.url = MatchAttr(kCloudUrlPattern, text);
  // found needs both a successful main command and a non-empty URL. The error text is filled in
  // either way.
  r.found = ok && !r.url.empty();
  r.error = MessageErrText(text);
  return r;
}

MessageBalance ParseMessageBalanceStatusXML(std::string_view text) {
  MessageBalance r;
  r.balance = MatchAttr(kRemainderPattern, text);
  r.error = MessageErrText(text);
  return r;
}

SendMessageResult ParseSendMessageStatusXML(std::string_view text, bool ok) {
  SendMessageResult r;
  r.error = MessageErrText(text);
  // A call reported OK still fails when the text carries an Err other than "0".
  r.success = ok && r.error.empty();
  std::string remainder = MatchAttr(kRemainderPattern, text);
  if (!remainder.empty()) r.info = "Залишок повідомлень: " + remainder;
  return r;
}

// Examples: " 42 " gives 42, "+" gives 0, and "12a" gives 0. "99999999999999999999" saturates to
// the int64 maximum.
int64_t AtoiSafe(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // After overflow, digits stop accumulating but are still checked, so junk after a long number
    // still gives 0 rather than saturating.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // "-9223372036854775808" gives value == kMaxPos + 1, which cannot be negated as a positive
    // int64, so the minimum is returned directly.
    if (overflow || value > kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return value == kMaxPos + 1 ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(value);
  }
  if (overflow || value > kMaxPos) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

int64_t ParseMoneyToKopiykas(std::string_view text) {
  std::string s(TrimSpace(text));
  // Example: "1234,50" becomes "1234.50", then 123450 kopiykas. "0,005" rounds away from zero to
  // 1.
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty()) return 0;
  std::string_view digits = s;
  if (digits[0] == '+') digits.remove_prefix(1);
  // A lone "+", "++1" and "+-1" give 0. A single leading '-' is left for from_chars.
  if (digits.empty() || digits[0] == '+' || (s[0] == '+' && digits[0] == '-')) return 0;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  if (std::isnan(value)) return 0;
  double k = std::round(value * 100);
  // The bound is 2^63, the first double outside the int64 range. Saturating here keeps the cast
  // below within range, and also covers an "inf" input.
  if (k >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (k <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(k);
}

}  // namespace orvik::fiscal
