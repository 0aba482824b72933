// Small text helpers used across the program.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

/// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

/// Double-quoted text for error messages that show a value exactly:
/// \" \\ \a \b \f \n \r \t \v escaped, other control bytes and bytes that
/// are not valid UTF-8 as \xNN, valid characters as they are.
std::string QuoteText(std::string_view text);

}  // namespace orvik
