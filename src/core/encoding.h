// UTF-8 validity and Windows-1251 conversion.
//
// The Tarvel product writes its text files and talks to its COM server in
// Windows-1251; everything inside this program is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik {

/// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool IsValidUtf8(std::string_view s);
/// Length (1-4) of the valid UTF-8 sequence at the start of `s`; 0 when `s`
/// is empty or starts with a byte that begins no valid sequence.
size_t Utf8SequenceLength(std::string_view s);

/// Windows-1251 bytes to UTF-8. The one unassigned byte, 0x98, is decoded as
/// U+0098 (as Windows does) and encoded back to 0x98. Never fails.
std::string Cp1251ToUtf8(std::string_view cp1251);

/// UTF-8 to Windows-1251. Fails (kInvalidArgument) on invalid UTF-8 or on a
/// character Windows-1251 cannot represent; nothing is substituted silently.
Result<std::string> Utf8ToCp1251(std::string_view utf8);

/// Text from a Tarvel file: UTF-8 when the whole content is valid UTF-8,
/// Windows-1251 otherwise. A leading UTF-8 byte-order mark is kept in the
/// result; callers that must drop it do so.
struct DecodedText {
  std::string text;         ///< UTF-8
  bool was_cp1251 = false;  ///< the bytes were read as Windows-1251
};
DecodedText DecodeTarvelText(std::string_view bytes);

}  // namespace orvik
