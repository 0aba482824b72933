#include "users/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvik::users {
namespace {

TEST(PasswordPolicyTest, RulesApplyInOrder) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"abcdeF1234", ""},
      {"Z9yxwvutsr", ""},
      {"abcdef1234", "пароль повинен містити велику літеру"},
      {"abcdeFghij", "пароль повинен містити цифру"},
      {"ABCDEF1234", "пароль повинен містити малу літеру"},
      {"abcdeF123", "пароль повинен містити 10 символів"},
      {"abcdeF12345", "пароль повинен містити 10 символів"},
      {"abc_eF1234", "пароль може містити лише літери та цифри"},
      {"abc eF1234", "пароль може містити лише літери та цифри"},
      {"", "пароль повинен містити 10 символів"},
      // Length counts bytes: a Cyrillic letter is two bytes, so this is 10 bytes
      // and fails on the character rule, not on length.
      {"абcdeF12", "пароль може містити лише літери та цифри"},
      {std::string("abcdeF123") + '\0', "пароль може містити лише літери та цифри"},
      // Length is checked before characters.
      {"_________", "пароль повинен містити 10 символів"},
  };
  for (const auto& c : cases) {
    auto st = ValidatePasswordComplexity(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.password << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.password;
      EXPECT_EQ(st.error().Message(), c.error) << c.password;
    }
  }
}

TEST(PasswordGeneratorTest, GeneratedPasswordsPassThePolicyAndAvoidLookAlikes) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    auto pw = GeneratePassword();
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 10u);
    EXPECT_TRUE(ValidatePasswordComplexity(*pw).ok()) << *pw;
    int lower = 0, upper = 0, digit = 0;
    for (char ch : *pw) {
      EXPECT_EQ(std::string("lIO01").find(ch), std::string::npos) << *pw;
      lower += (ch >= 'a' && ch <= 'z');
      upper += (ch >= 'A' && ch <= 'Z');
      digit += (ch >= '0' && ch <= '9');
      chars.insert(ch);
    }
    EXPECT_GE(lower, 2) << *pw;
    EXPECT_GE(upper, 2) << *pw;
    EXPECT_GE(digit, 2) << *pw;
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 20000 draws over 57 characters: every one of them shows up.
  EXPECT_EQ(chars.size(), 57u);
}

TEST(PasswordGeneratorTest, ShuffleMovesTheFixedClassesAround) {
  // Without the shuffle the first two characters would always be lower-case.
  int first_not_lower = 0;
  for (int i = 0; i < 200; ++i) {
    auto pw = GeneratePassword();
    ASSERT_TRUE(pw.ok());
    if (!((*pw)[0] >= 'a' && (*pw)[0] <= 'z')) ++first_not_lower;
  }
  EXPECT_GT(first_not_lower, 0);
}

TEST(BcryptTest, HashIsBcrypt2bCost12AndVerifies) {
  auto hash = HashPassword("abcdeF1234");
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_EQ(hash->rfind("$2b$12$", 0), 0u) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword("abcdeF1234", *hash));
  EXPECT_FALSE(CheckPassword("abcdeF1235", *hash));
  EXPECT_FALSE(CheckPassword("", *hash));
  // Same password, new salt.
  auto again = HashPassword("abcdeF1234");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*hash, *again);
}

TEST(BcryptTest, NulBytesAndBrokenHashesNeverMatch) {
  auto hash = HashPassword("abcdeF1234", 4);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->rfind("$2b$04$", 0), 0u);
  EXPECT_FALSE(CheckPassword(std::string("abcdeF1234\0tail", 15), *hash));
  EXPECT_FALSE(HashPassword(std::string("ab\0cdeF1234", 11), 4).ok());
  EXPECT_FALSE(CheckPassword("abcdeF1234", ""));
  EXPECT_FALSE(CheckPassword("abcdeF1234", "*0"));
  EXPECT_FALSE(CheckPassword("abcdeF1234", "not a hash"));
  EXPECT_FALSE(CheckPassword("abcdeF1234", hash->substr(0, 40)));
}

}  // namespace
}  // namespace orvik::users
