/*
 * Walks UTF-8 text sequence by sequence. utf8SequenceLength judges the bytes at one position, and
 * the other functions advance by its result, or handle a single byte themselves when it returns 0.
 * decode checks nothing, so it may only run on a sequence whose length and continuation bytes have
 * been verified.
 */
#include "core/utf8.h"

#include <cstdint>

namespace core {

namespace {

// The code point of the valid sequence of `n` bytes at s[i].
uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  static constexpr unsigned char leadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  // The mask, picked by length, strips the length marker from the lead byte. For c3 a9 that leaves
  // 0x03, and (0x03 << 6) | 0x29 gives 0xe9.
  uint32_t cp = b(i) & leadMask[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3f);
  return cp;
}

bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c < 0x80) return 1;
  // Leads c0 and c1 are left out because they could only encode values below 0x80, which take one
  // byte.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  uint32_t cp = decode(s, i, n);
  // Rejects overlong forms, surrogates and values past the Unicode range: e0 80 80 decodes to 0,
  // ed a0 80 to 0xd800, f4 90 80 80 to 0x110000.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // One invalid byte becomes three, so the result can outgrow the reserved size.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) n = 1;  // not expected: callers validate first
    // Only four-byte sequences encode code points above 0xffff, which need a surrogate pair in
    // UTF-16.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    bool space = n != 0 && isSpace(decode(s, i, n));
    if (n == 0) n = 1;  // an invalid byte is text, never space
    if (!space) {
      if (begin == s.size()) begin = i;
      // Moves with every non-space character, so inner spaces stay and trailing ones drop: " a b "
      // ends with begin 1 and end 4.
      end = i + n;
    }
    i += n;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace core
