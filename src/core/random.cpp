/*
 * Draws every random value from os::SecureRandomFill and builds hexadecimal strings, unbiased
 * bounded integers and version-4 UUIDs on top of it.
 */
#include "core/random.h"

#include <cstdint>
#include <string_view>

#include "core/os.h"

namespace orvik {

std::string SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  os::SecureRandomFill(out.data(), n);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xA5 becomes "a5".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string SecureRandomHex(size_t n) { return HexEncode(SecureRandomBytes(n)); }

uint32_t SecureRandomBelow(uint32_t bound) {
  // Rejection sampling: drop the top partial range so every value is equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::string b = SecureRandomBytes(4);
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
    if (v < limit) return v % bound;
  }
}

std::string NewUuidV4() {
  std::string b = SecureRandomBytes(16);
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant), leaving the remaining bits random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace orvik
