/*
 * Formats instants in the local zone and parses RFC 3339 text, local date-times and duration
 * strings. Every formatter goes through ToLocal, which splits an instant into whole seconds for
 * os::LocalTime plus leftover nanoseconds, and then renders the calendar fields with Zone's offset
 * text. ParseRfc3339 computes the instant itself from DaysFromCivil and the written offset, while
 * ParseLocalDateTime leaves the zone and daylight saving to mktime. FormatDuration and
 * ParseDuration write and read h, m, s and sub-second units.
 */
#include "core/timefmt.h"

#include <fmt/format.h>
#include <ctime>

#include "core/os.h"

namespace orvik {
namespace {

struct LocalParts {
  std::tm tm{};
  long offset_seconds = 0;
  int64_t nanos = 0;
};

LocalParts ToLocal(SysTime t) {
  using namespace std::chrono;
  // floor keeps nanos in [0, 1e9) even before 1970: half a second before the epoch becomes second
  // -1 plus 500000000 ns.
  auto secs = floor<seconds>(t);
  LocalParts p;
  p.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  os::LocalTime(tt, p.tm, p.offset_seconds);
  return p;
}

std::string Zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  // Example: 19800 gives "+05:30" and -3600 gives "-01:00"; an offset of zero is written as Z.
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string DateTimeT(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // On failure out is left unchanged, and the bounds check lets callers probe positions past the
  // end.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls last. Tracing 1970-01-01: y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatRfc3339Nano(SysTime t) {
  LocalParts p = ToLocal(t);
  std::string out = DateTimeT(p.tm);
  if (p.nanos != 0) {
    // Nine digits with trailing zeros dropped: 500000000 ns becomes ".5", and a whole second
    // prints no fraction.
    std::string frac = fmt::format("{:09}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += Zone(p.offset_seconds);
  return out;
}

std::string FormatRfc3339(SysTime t) {
  LocalParts p = ToLocal(t);
  return DateTimeT(p.tm) + Zone(p.offset_seconds);
}

std::string FormatLocalDateTime(SysTime t) {
  LocalParts p = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string FormatLocalDate(SysTime t) {
  LocalParts p = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

Result<SysTime> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Error::New(fmt::format("parse time \"{}\": not RFC 3339", s)); };
  int y, mo, d, h, mi, sec;
  // Digits checks its own bounds; the size test of 20 covers every fixed index up to 18 and leaves
  // at least one character for the zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  // A second of 60 is accepted and carries into the next minute in the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // After nine digits scale reaches 0, so further digits are read but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be written as ±HH:MM; the pos+3 test keeps s[pos+3] in range before it is
    // read.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, mo, d);
  // The written offset is subtracted to reach UTC, so 10:00+02:00 becomes 08:00 UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

Result<SysTime> ParseLocalDateTime(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  bool ok = Digits(s, 0, 4, y) && s.size() >= 10 && s[4] == '-' && Digits(s, 5, 2, mo) &&
            s[7] == '-' && Digits(s, 8, 2, d);
  // Accepts a bare date, a date with HH:MM, or a full date-time of exactly 19 characters; any
  // missing time fields stay 0.
  if (ok && s.size() > 10) {
    ok = (s[10] == ' ' || s[10] == 'T') && Digits(s, 11, 2, h) && s.size() >= 16 && s[13] == ':' &&
         Digits(s, 14, 2, mi);
    if (ok && s.size() > 16) ok = s.size() == 19 && s[16] == ':' && Digits(s, 17, 2, sec);
  }
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) {
    return Error::New(fmt::format("parse time \"{}\": expected YYYY-MM-DD HH:MM:SS", s));
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A value of -1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Mirrors Go's time.Duration.String.
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating n+1 and then adding 1 gives the magnitude of the most negative value in uint64
  // without signed overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string& dst) {
    // Writes v / 10^prec with trailing zeros of the fraction dropped; returns v / 10^prec.
    std::string digits;
    bool print = false;
    // Example: v 1500000 with prec 6 skips five zero digits, keeps the 5 and leaves 1, giving
    // "1.5" before the unit ms.
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) dst = "." + digits + dst;
    return v;
  };
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail;
    uint64_t whole = frac(u, prec, tail);
    out = std::to_string(whole) + tail + unit;
  } else {
    std::string tail = "s";
    uint64_t v = frac(u, 9, tail);
    // v is whole seconds now.
    out = std::to_string(v % 60) + tail;
    v /= 60;
    if (v > 0) {
      out = std::to_string(v % 60) + "m" + out;
      v /= 60;
      if (v > 0) out = std::to_string(v) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return Error::New(fmt::format("time: invalid duration \"{}\"", text),
                      ErrorKind::kInvalidArgument);
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > (1ULL << 63)) return invalid();
      ++i;
      any = true;
    }
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        fraction += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return invalid();
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Error::New(fmt::format("time: missing unit in duration \"{}\"", text),
                        ErrorKind::kInvalidArgument);
    else
      return Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, text),
                        ErrorKind::kInvalidArgument);
    // Sums in long double, so a fraction such as 1.5h adds 5.4e12 ns without integer rounding
    // before the final cast.
    total += (static_cast<long double>(whole) + fraction) * mult;
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(u);
  }
  // The cast truncates toward zero and drops any fraction of a nanosecond.
  auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace orvik
