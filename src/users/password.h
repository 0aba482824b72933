// Passwords: the complexity policy, the generator and bcrypt hashing.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik::users {

/// Every password is exactly this many bytes long.
inline constexpr size_t kPasswordLength = 10;
/// bcrypt work factor of every stored hash.
inline constexpr int kBcryptCost = 12;

/// Checks the policy: exactly 10 bytes, ASCII letters and digits only, at
/// least one lower-case letter, one upper-case letter and one digit. Returns
/// the first failed rule's text, unwrapped.
Status ValidatePasswordComplexity(std::string_view password);

/// A fresh 10-character password that passes the policy and avoids the
/// look-alike characters l, I, O, 0 and 1; every choice is uniform over the
/// OS random source.
Result<std::string> GeneratePassword();

/// bcrypt ("$2b$") hash of `password` with the given cost.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

/// True when `password` matches the bcrypt `hash`. A password with a NUL byte
/// never matches (bcrypt would silently cut it there).
bool CheckPassword(std::string_view password, const std::string& hash);

}  // namespace orvik::users
