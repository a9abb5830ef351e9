/*
 * Checks the encoding of bytes as hex and the test for a 64-digit lowercase hex text.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

TEST(Hex, WritesLowercaseDigitsOfEveryByte) {
  // The length is given because a view built from the pointer alone would end at the leading NUL
  // and be empty.
  EXPECT_EQ(hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex(std::string_view()), "");
}

// Bad characters sit at the last position, so a check that stops early is caught too.
TEST(IsHex64, AcceptsOnlySixtyFourLowercaseHexDigits) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(64, 'a'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "/", false},  // just below '0'
      {std::string(63, 'a') + ":", false},  // just above '9'
      {std::string(63, 'a') + "`", false},  // just below 'a'
      {std::string(63, 'a') + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHex64(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace core
