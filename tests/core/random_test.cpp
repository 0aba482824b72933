/*
 * Checks the random helpers. UUIDs must have the version-4 layout (version nibble 4, variant
 * nibble 8 to b) and must not repeat over 200 draws. Hex output gives two lowercase characters per
 * byte, and bounded draws stay below the limit.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvik {
namespace {

TEST(RandomTest, UuidV4Form) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUuidV4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomTest, HexAndBelow) {
  EXPECT_EQ(SecureRandomHex(32).size(), 64u);
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  std::set<uint32_t> values;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = SecureRandomBelow(7);
    ASSERT_LT(v, 7u);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 7u);  // every value shows up in 2000 draws
}

}  // namespace
}  // namespace orvik
