#include <gtest/gtest.h>

#include "core/utf8.h"

namespace core {
namespace {

TEST(Utf8Test, ValidityLengthRepairAndTrimming) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t utf16;     // when valid
    std::string repaired;  // when invalid: each stray byte became U+FFFD
  } cases[] = {
      {"", true, 0, ""},
      {"plain", true, 5, ""},
      {"caf\xc3\xa9", true, 4, ""},                 // é: one unit in two bytes
      {"\xe2\x82\xac", true, 1, ""},                // €: one unit in three bytes
      {"\xf0\x9f\x98\x80", true, 2, ""},            // an emoji: a surrogate pair in four bytes
      {"\xff", false, 0, "\xef\xbf\xbd"},
      {"\xc0\xaf", false, 0, "\xef\xbf\xbd\xef\xbf\xbd"},                       // overlong
      {"\xed\xa0\x80", false, 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // an encoded surrogate
      {"\xf4\x90\x80\x80x", false, 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // above U+10FFFF
      {"cut \xe2\x82", false, 0, "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"Radeon\xae \xc3\xa9", false, 0, "Radeon\xef\xbf\xbd \xc3\xa9"},  // a Latin-1 byte beside valid text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.text), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
      EXPECT_EQ(toValidUTF8(c.text), c.text);
    } else {
      EXPECT_EQ(toValidUTF8(c.text), c.repaired) << c.text;
    }
  }
  EXPECT_EQ(trimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe3\x80\x80text\xe2\x80\x83"), "text");  // no-break, ideographic, em spaces
  EXPECT_EQ(trimSpace("\xe3\x80\x80\xc2\x85 "), "");
  EXPECT_EQ(trimSpace(" \xff "), "\xff");  // an invalid byte is text
}

}  // namespace
}  // namespace core
