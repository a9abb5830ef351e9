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
    EXPECT_EQ(sealed->find(plain), std::string::npos) << "the protected form is not the clear text";
    auto opened = transformSecret(*sealed, secretTransform::unprotect);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

// A blob changed anywhere, cut short or never protected is refused, never answered with other bytes.
TEST(WindowsSecret, ADamagedBlobIsRefused) {
  auto sealed = transformSecret(R"({"version":1,"token":"abc"})", secretTransform::protect);
  ASSERT_TRUE(sealed) << sealed.error().message();
  struct Case {
    const char* name;
    std::string blob;
  };
  auto flipped = [&](std::size_t at) {
    std::string b = *sealed;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const Case cases[] = {
      {"first byte changed", flipped(0)},
      {"middle byte changed", flipped(sealed->size() / 2)},
      {"last byte changed", flipped(sealed->size() - 1)},
      {"cut short", sealed->substr(0, sealed->size() - 1)},
      {"clear text", "not protected at all"},
  };
  for (const Case& c : cases) {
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
