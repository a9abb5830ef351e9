#include "platform/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(WindowsSecret, RoundTripThroughTheDataProtectionAPI) {
  for (std::size_t size : {std::size_t{1}, std::size_t{40}, kSecretDataLimit / 2}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('a' + i % 26);
    auto sealed = transformSecret(plain, secretTransform::protect);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_NE(*sealed, plain);
    // A text of a few bytes turns up by chance in the blob's random bytes (one byte in about half of
    // all blobs); from 16 bytes on a match means the text was stored in the clear.
    if (size >= 16) {
      EXPECT_EQ(sealed->find(plain), std::string::npos) << "the protected form is not the clear text";
    }
    auto opened = transformSecret(*sealed, secretTransform::unprotect);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

// A damaged blob is never answered with other bytes: a change to any byte is refused or, where the
// system does not use the byte for this blob, gives back exactly what was protected. A blob whose
// protected data or signature (its end) changed, a blob cut short and one never protected are refused.
TEST(WindowsSecret, ADamagedBlobIsRefused) {
  const std::string plain = R"({"version":1,"token":"abc"})";
  auto sealed = transformSecret(plain, secretTransform::protect);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto flipped = [&](std::size_t at) {
    std::string b = *sealed;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  for (std::size_t at = 0; at < sealed->size(); ++at) {
    auto opened = transformSecret(flipped(at), secretTransform::unprotect);
    if (opened) {
      EXPECT_EQ(*opened, plain) << "byte " << at << " changed gave other bytes";
    }
  }
  struct Case {
    const char* name;
    std::string blob;
  };
  const Case refused[] = {
      {"first byte changed", flipped(0)},
      {"last byte changed", flipped(sealed->size() - 1)},
      {"byte of the signature changed", flipped(sealed->size() - 20)},
      {"cut short", sealed->substr(0, sealed->size() - 1)},
      {"clear text", "not protected at all"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(transformSecret(c.blob, secretTransform::unprotect));
  }
}

TEST(WindowsSecret, SizesOutsideTheBoundsAreRefusedBeforeTheSystemIsAsked) {
  for (auto how : {secretTransform::protect, secretTransform::unprotect}) {
    for (std::size_t size : {std::size_t{0}, kSecretDataLimit + 1}) {
      auto r = transformSecret(std::string(size, 'x'), how);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Invalid protected data size");
    }
  }
}

}  // namespace
}  // namespace platform
