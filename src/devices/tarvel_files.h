// Small helpers shared by everything that reads the Tarvel product's
// per-register files: the fiscal-number check that guards every path built
// from a request, whole-file reads that tell "absent" from "unreadable", and
// the text helpers for logs and XML documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik::devices {

/// A fiscal number that becomes part of a path must be non-empty ("fiscal
/// number is empty") and all ASCII digits ("fiscal number contains invalid
/// character: 'x'" with the first offending character).
Status ValidateFiscalNumber(std::string_view fiscal_number);

/// The whole file, or no value when it does not exist. Other failures read
/// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::optional<std::string>> ReadFileIfExists(const std::string &path);

/// Removes the encoding="..." part of an XML declaration found within the
/// first 200 bytes, since the text has been decoded to UTF-8 whatever the
/// declaration said. Anything else is returned unchanged.
std::string StripXMLEncodingDecl(std::string_view xml);

/// Number of bytes at the end of `bytes` that form the start of a UTF-8
/// sequence cut short (0 when the end is complete or not UTF-8 at all).
size_t IncompleteUTF8Tail(std::string_view bytes);
/// `bytes` without an incomplete UTF-8 sequence at its end.
std::string_view TrimIncompleteUTF8(std::string_view bytes);

/// "YYYYMMDDhhmmss..." (trimmed) -> "YYYY-MM-DD hh:mm:ss"; shorter than 14
/// characters -> empty. The characters are not checked to be digits.
std::string FormatXMLTimestamp(std::string_view text);

}  // namespace orvik::devices
