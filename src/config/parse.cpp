/*
 * Parses integer and boolean text in the forms and error wording of Go's strconv, returning Error
 * results instead of throwing.
 */
#include "config/parse.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace orvik::config {

// bits is the signed width. The magnitude builds up in 128 bits and is checked against 2^(bits-1)
// after every digit, so for widths up to 64 the loop stops before it can overflow.
Result<int64_t> ParseGoInt(std::string_view text, int bits) {
  auto syntax = [&] {
    return Error::New(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", QuoteText(text)),
                      ErrorKind::kInvalidArgument);
  };
  auto range = [&] {
    return Error::New(
        fmt::format("strconv.ParseInt: parsing {}: value out of range", QuoteText(text)),
        ErrorKind::kInvalidArgument);
  };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A 0 followed by any other character selects octal and drops only the 0. For example, "0755" is
  // octal and "08" fails the digit check.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o')
      base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b')
      base = 2, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty()) return syntax();
  unsigned __int128 v = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  char prev = prefixed ? '_' : '\0';  // an underscore may follow a base prefix
  bool any = false;
  for (char ch : s) {
    if (ch == '_') {
      if (prev == '_' && !(prefixed && !any)) return syntax();
      // Without a prefix, an underscore cannot come before the first digit, so "_5" fails.
      if (!prefixed && !any) return syntax();
      prev = '_';
      continue;
    }
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'z')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z')
      d = ch - 'A' + 10;
    else
      return syntax();
    if (d >= base) return syntax();
    v = v * base + static_cast<unsigned>(d);
    if (v > limit) return range();
    prev = ch;
    any = true;
  }
  if (prev == '_' || !any) return syntax();
  // Negatives may reach the limit. With bits 8, "-128" gives v 128 and passes, while "128" is out
  // of range.
  if (!neg && v == limit) return range();
  // Subtracting one before negating keeps -2^63 from overflowing the int64_t cast.
  return neg ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
}

Result<bool> ParseGoBool(std::string_view s) {
  // Matching is exact; "tRUE" or "yes" fails.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Error::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", QuoteText(s)),
                    ErrorKind::kInvalidArgument);
}

}  // namespace orvik::config
