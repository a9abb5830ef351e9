#include "core/path_text.h"

#include <cstdint>
#include <type_traits>

#include "core/utf8.h"

namespace core {

namespace {

// Whether the system keeps paths as bytes (POSIX) rather than as UTF-16 (Windows). Chosen by the path's
// own character type, so this unit stays free of system tests.
constexpr bool kBytePaths = std::is_same_v<std::filesystem::path::value_type, char>;

// A template like its one caller, so that a system whose paths are bytes compiles neither (clang refuses a
// helper that nothing instantiated uses).
template <class Text>
void appendUTF8(Text& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// UTF-16 as UTF-8, with U+FFFD for a lone surrogate: the library's own conversion (path::u8string) throws
// on one, and Windows allows them in file names.
template <class Wide>
std::string utf8OfUTF16(const Wide& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    uint32_t u = static_cast<uint16_t>(units[i]);
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size()) {
      uint32_t low = static_cast<uint16_t>(units[i + 1]);
      if (low >= 0xdc00 && low <= 0xdfff) {
        appendUTF8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        ++i;
        continue;
      }
    }
    appendUTF8(out, u >= 0xd800 && u <= 0xdfff ? 0xfffd : u);
  }
  return out;
}

// A template, so that only the branch of this system's native string is compiled.
template <class Native>
std::string utf8OfNative(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return native;
  } else {
    return utf8OfUTF16(native);
  }
}

// On a byte system this copies the bytes, valid or not; elsewhere `text` must be valid UTF-8.
std::filesystem::path viaChar8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace

std::filesystem::path pathFromUTF8(std::string_view text) {
  // The library throws on invalid UTF-8 when it converts to UTF-16; repaired text cannot fail.
  if (kBytePaths || validUTF8(text)) return viaChar8(text);
  return viaChar8(toValidUTF8(text));
}

std::string utf8Of(const std::filesystem::path& path) { return utf8OfNative(path.native()); }

}  // namespace core
