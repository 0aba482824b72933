// Secure random bytes and identifiers from the operating system's source.
#pragma once

#include <cstddef>
#include <string>

namespace orvik {

/// `n` bytes from the OS random source (getrandom / BCryptGenRandom).
/// Aborts the process if the OS source fails: continuing with weak
/// randomness would be worse than stopping.
std::string SecureRandomBytes(size_t n);
/// 2*n lower-case hexadecimal characters of `n` secure random bytes.
std::string SecureRandomHex(size_t n);
/// Uniform integer in [0, bound) without modulo bias. bound > 0.
uint32_t SecureRandomBelow(uint32_t bound);
/// A random version-4 UUID in its canonical lower-case 36-character form.
std::string NewUuidV4();
/// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace orvik
