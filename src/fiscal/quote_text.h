// Double-quoted text with special characters escaped, for error messages
// that show a value exactly ("unexpected worker startup response: \"x\"").
#pragma once

#include <string>
#include <string_view>

namespace orvik::fiscal {

/// `"` + text + `"`, with \" \\ \n \r \t, other control bytes as \xNN, and
/// invalid UTF-8 bytes as \xNN; printable characters unchanged.
std::string QuoteText(std::string_view text);

}  // namespace orvik::fiscal
