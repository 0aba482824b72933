// Time and duration texts used on the wire, in logs and in databases.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik {

using SysTime = std::chrono::system_clock::time_point;

/// RFC 3339 in local time with up to nine fraction digits, trailing zeros
/// dropped (no fraction when it is zero): "2026-12-16T10:00:00.12+02:00".
std::string FormatRfc3339Nano(SysTime t);
/// RFC 3339 in local time without fraction: "2026-12-16T10:00:00+02:00".
std::string FormatRfc3339(SysTime t);
/// Local "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalDateTime(SysTime t);
/// Local "YYYY-MM-DD".
std::string FormatLocalDate(SysTime t);

/// Parses RFC 3339 (with or without fraction, "Z" or an offset).
Result<SysTime> ParseRfc3339(std::string_view text);
/// Parses local "YYYY-MM-DD HH:MM:SS" (the seconds may be omitted).
Result<SysTime> ParseLocalDateTime(std::string_view text);

/// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

/// Go-style duration text: "0s", "1.5s", "1m30s", "10ms", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
/// Parses Go-style duration text ("300ms", "-1.5h", "2h45m"); units ns us µs
/// ms s m h. A bare "0" is accepted. Errors read `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace orvik
