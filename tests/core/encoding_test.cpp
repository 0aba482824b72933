#include "core/encoding.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(EncodingTest, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"Каса №1 ґєії", true},
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xD0", false},              // truncated Cyrillic letter
      {"\xCA\xE0\xF1\xE0", false},  // "Каса" in Windows-1251
      {"a\x80", false},             // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(EncodingTest, Cp1251RoundTripOfUkrainianText) {
  const std::string text = "Магазин «Ромашка» — Київ, ґанок, Єва, Ї, №5, €";
  auto cp = Utf8ToCp1251(text);
  ASSERT_TRUE(cp.ok()) << cp.error().Message();
  EXPECT_EQ(cp->size(), 46u);  // one byte per character
  EXPECT_FALSE(IsValidUtf8(*cp));
  EXPECT_EQ(Cp1251ToUtf8(*cp), text);
  EXPECT_EQ(std::string("\xCA\xE0\xF1\xE0"), *Utf8ToCp1251("Каса"));
}

TEST(EncodingTest, UnrepresentableCharacterIsAnErrorNotASubstitution) {
  for (const char* s : {"日本", "emoji \xF0\x9F\x98\x80", "Ω"}) {
    auto r = Utf8ToCp1251(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
  }
  auto invalid = Utf8ToCp1251("\xD0");
  ASSERT_FALSE(invalid.ok());
}

TEST(EncodingTest, UnassignedCp1251ByteSurvivesARoundTrip) {
  // A Windows-1251 file may hold 0x98 (for example the second byte of a UTF-8
  // "И" written into it by another program); a save must give it back.
  const std::string bytes = "\xC8\x98 a\x98";
  std::string text = Cp1251ToUtf8(bytes);
  EXPECT_EQ(text, "И\xC2\x98 a\xC2\x98");
  auto back = Utf8ToCp1251(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, bytes);
}

TEST(EncodingTest, TarvelTextDetection) {
  auto utf = DecodeTarvelText("Каса");
  EXPECT_FALSE(utf.was_cp1251);
  EXPECT_EQ(utf.text, "Каса");
  auto cp = DecodeTarvelText(*Utf8ToCp1251("Каса"));
  EXPECT_TRUE(cp.was_cp1251);
  EXPECT_EQ(cp.text, "Каса");
}

}  // namespace
}  // namespace orvik
