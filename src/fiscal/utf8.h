// Small UTF-8 helpers shared by the document builders and the parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::fiscal {

inline constexpr char32_t kReplacementChar = 0xFFFD;

/// Decodes one character at the start of `s` (non-empty). Invalid input
/// (bad lead byte, truncated or overlong sequence, surrogate, > U+10FFFF)
/// gives U+FFFD with length 1, so every invalid byte becomes one U+FFFD.
char32_t DecodeRune(std::string_view s, size_t* length);

/// Calls fn(rune, raw_bytes) for each character of `s`.
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    char32_t r = DecodeRune(s.substr(i), &n);
    fn(r, s.substr(i, n));
    i += n;
  }
}

/// Appends `r` as UTF-8 (surrogates and values beyond U+10FFFF as U+FFFD).
void AppendUtf8(std::string& out, char32_t r);

}  // namespace orvik::fiscal
