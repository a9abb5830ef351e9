/*
 * Converts names from UTF-8 to filesystem paths and back, and checks both the round trip and the
 * form the system holds. What that form is depends on the platform, so the expectations split on
 * the path's character type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/path_text.h"

namespace core {
namespace {

// True on Windows, where a path holds UTF-16 units; elsewhere it holds plain bytes.
constexpr bool kWidePaths = std::is_same_v<std::filesystem::path::value_type, wchar_t>;

TEST(PathTextTest, UTF8NamesReachTheSystemAndComeBackUnchanged) {
  struct Case {
    std::string text;
    std::wstring wide;      // the name as Windows holds it
    std::string filename;   // of the path, as UTF-8
  } cases[] = {
      {"", L"", ""},
      {"model.gguf", L"model.gguf", "model.gguf"},
      {"Jos\xc3\xa9", L"Jos\u00e9", "Jos\xc3\xa9"},
      {"Jos\xc3\xa9 \xc3\x9cnal", L"Jos\u00e9 \u00dcnal", "Jos\xc3\xa9 \xc3\x9cnal"},
      {"llama/Jos\xc3\xa9 \xc3\x9cnal/llama-server", L"llama/Jos\u00e9 \u00dcnal/llama-server", "llama-server"},
      {"\xe6\xa8\xa1\xe5\x9e\x8b/\xf0\x9f\x98\x80.gguf", L"\u6a21\u578b/\U0001F600.gguf", "\xf0\x9f\x98\x80.gguf"},
  };
  for (const auto& c : cases) {
    auto path = pathFromUTF8(c.text);
    EXPECT_EQ(utf8Of(path), c.text);
    // Taking the last component must not split a character.
    EXPECT_EQ(utf8Of(path.filename()), c.filename) << c.text;
    if constexpr (kWidePaths) {
      EXPECT_EQ(path.wstring(), c.wide) << c.text;
    } else {
      EXPECT_EQ(path.native(), c.text);
    }
  }
  // Joined with a folder, the name keeps its characters.
  EXPECT_EQ(utf8Of(pathFromUTF8("Jos\xc3\xa9") / pathFromUTF8("\xc3\x9cnal")),
            "Jos\xc3\xa9" + std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)) + "\xc3\x9cnal");
}

TEST(PathTextTest, NamesThatAreNotUnicodeNeitherThrowNorChangeWhereBytesAreNames) {
  const std::string latin1 = "caf\xe9";  // a Latin-1 name, not UTF-8
  if constexpr (kWidePaths) {
    EXPECT_EQ(pathFromUTF8(latin1).wstring(), L"caf\ufffd");
    // A lone surrogate has no UTF-8 form and becomes U+FFFD. The literal is split before "b"
    // because b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(utf8Of(std::filesystem::path(std::wstring{L'a', wchar_t(0xd800), L'b'})), "a\xef\xbf\xbd" "b");
  } else {
    // Bytes pass through unrepaired, as a changed name would point to another file.
    EXPECT_EQ(pathFromUTF8(latin1).native(), latin1);
    EXPECT_EQ(utf8Of(std::filesystem::path(latin1)), latin1);
  }
}

}  // namespace
}  // namespace core
