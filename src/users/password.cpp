/*
 * Implements the password policy, a random generator that meets it, and bcrypt hashing and
 * checking through crypt_rn. The plain-text copy made for crypt_rn is wiped with OPENSSL_cleanse
 * as soon as crypt_rn returns.
 */
#include "users/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <utility>

#include "core/random.h"

namespace orvik::users {
namespace {

// The alphabets leave out l, I, O, 0 and 1; kAll is the three joined, 25 + 24 + 8 = 57 characters.
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kAll = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

char Pick(std::string_view alphabet) {
  return alphabet[SecureRandomBelow(static_cast<uint32_t>(alphabet.size()))];
}

// crypt_rn refuses some inputs by returning NULL or a string starting with '*'.
bool IsFailureToken(const char* out) { return out == nullptr || out[0] == '*'; }

}  // namespace

Status ValidatePasswordComplexity(std::string_view password) {
  // Length is in bytes, so a multi-byte UTF-8 character counts as several and then fails the
  // letters-and-digits rule.
  if (password.size() != kPasswordLength) {
    return Error::New("пароль повинен містити " + std::to_string(kPasswordLength) + " символів",
                      ErrorKind::kInvalidArgument);
  }
  bool lower = false, upper = false, digit = false;
  for (char ch : password) {
    if (ch >= 'a' && ch <= 'z') {
      lower = true;
    } else if (ch >= 'A' && ch <= 'Z') {
      upper = true;
    } else if (ch >= '0' && ch <= '9') {
      digit = true;
    } else {
      return Error::New("пароль може містити лише літери та цифри", ErrorKind::kInvalidArgument);
    }
  }
  // Rules are checked in this order, so "abcdefgh12" reports the missing upper-case letter and
  // "ABCDEFGH12" the missing lower-case one.
  if (!lower) return Error::New("пароль повинен містити малу літеру", ErrorKind::kInvalidArgument);
  if (!upper) {
    return Error::New("пароль повинен містити велику літеру", ErrorKind::kInvalidArgument);
  }
  if (!digit) return Error::New("пароль повинен містити цифру", ErrorKind::kInvalidArgument);
  return OkStatus();
}

Result<std::string> GeneratePassword() {
  // The OS random source aborts the process rather than return weak bytes,
  // so no failure reaches this point.
  std::string pw;
  pw.reserve(kPasswordLength);
  // Two of each class guarantee the policy, and the last four come from all classes, giving 2 + 2
  // + 2 + 4 = 10 = kPasswordLength.
  for (int i = 0; i < 2; ++i) pw.push_back(Pick(kLower));
  for (int i = 0; i < 2; ++i) pw.push_back(Pick(kUpper));
  for (int i = 0; i < 2; ++i) pw.push_back(Pick(kDigits));
  for (int i = 0; i < 4; ++i) pw.push_back(Pick(kAll));
  // A Fisher–Yates shuffle from index 9 down to 1, so the fixed class order of the first six
  // characters does not show in the result.
  for (size_t i = pw.size() - 1; i >= 1; --i) {
    size_t j = SecureRandomBelow(static_cast<uint32_t>(i + 1));
    std::swap(pw[i], pw[j]);
  }
  return pw;
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  // crypt_rn reads a C string, so a NUL would cut the password short; it is refused instead.
  if (password.find('\0') != std::string_view::npos) {
    return Error::New("hash password: password contains a NUL byte");
  }
  const std::string entropy = SecureRandomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), entropy.data(),
                       static_cast<int>(entropy.size()), setting, sizeof setting) == nullptr) {
    return Error::New(std::string("hash password: gensalt failed: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();  // large (about 32 KiB): keep it off the stack
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (IsFailureToken(out)) {
    return Error::New(std::string("hash password: crypt failed: ") + std::strerror(errno));
  }
  // out points into data, so it is copied before data is wiped.
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool CheckPassword(std::string_view password, const std::string& hash) {
  if (password.find('\0') != std::string_view::npos || hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  // Passing the stored hash as the setting reuses its salt and cost, so the right password
  // reproduces the hash exactly.
  const char* out = crypt_rn(pw.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // Length is compared first, so CRYPTO_memcmp, whose run time does not depend on the content,
  // never reads past out.
  bool match = !IsFailureToken(out) && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

}  // namespace orvik::users
