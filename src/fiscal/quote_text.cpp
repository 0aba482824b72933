/*
 * Wraps text in double quotes for messages, walking it character by character. Quotes, backslashes
 * and common controls get short escapes, other control codes and invalid bytes become \xNN, and
 * everything else is copied byte for byte.
 */
#include "fiscal/quote_text.h"

#include <fmt/format.h>

#include "fiscal/utf8.h"

namespace orvik::fiscal {

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  ForEachRune(text, [&](char32_t r, std::string_view raw) {
    // A real U+FFFD in the input has the raw bytes EF BF BD and is copied. An invalid byte also
    // decodes as U+FFFD, but with one raw byte, and is escaped.
    if (r == kReplacementChar && raw != "\xEF\xBF\xBD") {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
      return;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      out.append(raw);
    }
  });
  out += "\"";
  return out;
}

}  // namespace orvik::fiscal
