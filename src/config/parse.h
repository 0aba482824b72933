// Parsers for the textual forms configuration values and command-line flags
// take: integers with base prefixes and booleans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik::config {

/// Integer with optional sign and base prefix ("0x", "0o", "0b", a lone
/// leading 0 for octal) and underscores between digits. Errors read
/// `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
Result<int64_t> ParseGoInt(std::string_view text, int bits);
/// "1", "t", "T", "TRUE", "true", "True" and the matching false spellings.
/// Errors read `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseGoBool(std::string_view text);

}  // namespace orvik::config
