// HTML character reference decoding for the receipt line texts.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "fiscal/result_parse.h"
#include "fiscal/utf8.h"

namespace orvik::fiscal {
namespace {

struct Entity {
  std::string_view name;
  char32_t first;
  char32_t second;
};

constexpr Entity kEntities[] = {
#include "fiscal/html_entities.inc"
};

// Longest legacy name that HTML accepts without the semicolon ("acute",
// "curren").
constexpr size_t kLongestBareName = 6;

const Entity* Lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return &*it;
  return nullptr;
}

// What HTML makes of the C1 control codes in numeric references (the
// Windows-1252 reading of 0x80-0x9F).
constexpr std::array<char32_t, 32> kC1Replacement = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes the reference starting at s[0] == '&'. Returns the bytes consumed
// (0 when the text is not a reference and the '&' stays as it is).
size_t DecodeOne(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    size_t i = 2;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    size_t digits_start = i;
    uint64_t value = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = -1;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      }
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (value > 0x10FFFF) value = 0x110000;  // saturate: stays invalid
    }
    if (i == digits_start) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r = static_cast<char32_t>(value);
    if (r >= 0x80 && r <= 0x9F) {
      r = kC1Replacement[r - 0x80];
    } else if (r == 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      r = kReplacementChar;
    }
    AppendUtf8(out, r);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  size_t name_end = i;
  if (i < s.size() && s[i] == ';') ++i;
  if (name_end == 1) return 0;
  if (const Entity* e = Lookup(s.substr(1, i - 1))) {
    AppendUtf8(out, e->first);
    if (e->second != 0) AppendUtf8(out, e->second);
    return i;
  }
  // A legacy name may be followed directly by more letters ("&ampx" is "&x").
  size_t max_len = std::min(name_end - 1, kLongestBareName);
  for (size_t len = max_len; len > 1; --len) {
    if (const Entity* e = Lookup(s.substr(1, len))) {
      AppendUtf8(out, e->first);
      if (e->second != 0) AppendUtf8(out, e->second);
      return 1 + len;
    }
  }
  return 0;
}

}  // namespace

std::string UnescapeHtml(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t used = DecodeOne(text.substr(amp), out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

}  // namespace orvik::fiscal
