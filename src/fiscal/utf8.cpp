/*
 * Converts between code points and UTF-8 bytes. DecodeRune reads one character for ForEachRune and
 * reports each invalid byte as U+FFFD of length 1, and AppendUtf8 writes one code point in its
 * shortest form.
 */
#include "fiscal/utf8.h"

namespace orvik::fiscal {

char32_t DecodeRune(std::string_view s, size_t* length) {
  *length = 1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // Lead bytes C0, C1 and those above F4 are refused at once; `min` refuses the remaining overlong
  // forms. Example: C3 A9 gives (0x03<<6)|0x29 = U+00E9 with length 2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  if (s.size() < need + 1) return kReplacementChar;
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kReplacementChar;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  *length = need + 1;
  return r;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace orvik::fiscal
