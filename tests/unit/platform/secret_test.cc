/*
 * Checks that transformSecret seals and opens small secrets with a key file kept under a temporary
 * home. The first protect creates the key, later calls share it, and unprotect only reads it, so a
 * blob opens only in the home where it was sealed. Each test sets up its own KeyHome before the
 * first call, because the key is found through it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "platform/secret.h"
#include "support/files.h"
#include "support/key_home.h"

namespace platform {
namespace {

using testsupport::readFile;

using testsupport::KeyHome;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST(Secret, RoundTripUnderAPrivateKeyMadeOnFirstUse) {
  KeyHome home;
  std::string plain = R"({"version":1,"token":"abc"})";
  auto sealed = transformSecret(plain, secretTransform::protect);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->find("token"), std::string::npos) << "the protected form is not the clear text";
  auto again = transformSecret(plain, secretTransform::protect);
  ASSERT_TRUE(again);
  // The same text under the same key must still give different blobs, so equal secrets can't be
  // recognised by comparing them.
  EXPECT_NE(*sealed, *again) << "a fresh nonce each time";

  auto opened = transformSecret(*sealed, secretTransform::unprotect);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, plain);

  auto dir = home.path() / "tessaryn";
  EXPECT_EQ(modeOf(dir), 0700u);
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
  // Two protects and one unprotect have run by now, so a single file also shows that the key was
  // reused.
  ASSERT_EQ(files.size(), 1u) << "only the key, no leftover temporary file";
  EXPECT_EQ(modeOf(files[0]), 0600u);
  EXPECT_EQ(std::filesystem::file_size(files[0]), 32u);
}

TEST(Secret, AnotherKeyOrATamperedBlobCannotUnlock) {
  KeyHome home;
  auto sealed = transformSecret("payout", secretTransform::protect);
  ASSERT_TRUE(sealed);
  std::string key = readFile(home.path() / "tessaryn" / "identity.key");
  {
    // This second home is in force only inside the block; the checks after it need the first home
    // and its key again.
    KeyHome otherAccount;
    auto opened = transformSecret(*sealed, secretTransform::unprotect);
    ASSERT_FALSE(opened);
    // The error text must not carry the key, here in its hex form.
    EXPECT_THAT(opened.error().message(), testing::Not(testing::HasSubstr(core::hex(key))));
    EXPECT_FALSE(std::filesystem::exists(otherAccount.path() / "tessaryn")) << "unlocking never makes a key";
  }
  std::string tampered = *sealed;
  // Flipping one bit in the middle is enough to make opening fail.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(transformSecret(tampered, secretTransform::unprotect));
  EXPECT_FALSE(transformSecret(sealed->substr(0, 20), secretTransform::unprotect));
  // The untouched blob still opens, so the refusals above come from the damage and not from a lost
  // key.
  EXPECT_TRUE(transformSecret(*sealed, secretTransform::unprotect));
}

TEST(Secret, SizeBounds) {
  KeyHome home;
  for (auto how : {secretTransform::protect, secretTransform::unprotect}) {
    auto empty = transformSecret("", how);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Invalid protected data size");
    // One byte over the limit is refused in both directions, before the content matters.
    auto large = transformSecret(std::string(kSecretDataLimit + 1, 'a'), how);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message(), "Invalid protected data size");
  }
  // The largest input is allowed, but its protected form would exceed the bound.
  auto full = transformSecret(std::string(kSecretDataLimit, 'a'), secretTransform::protect);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Invalid protected data result");
}

TEST(Secret, ConcurrentFirstUseAgreesOnOneKey) {
  KeyHome home;
  std::vector<std::string> sealed(4);
  {
    // The threads join at the end of this block, so the results are read only after the last
    // write. Each thread fills its own string in a vector that no longer grows.
    std::vector<std::jthread> threads;
    for (auto& s : sealed) {
      threads.emplace_back([&s] {
        auto r = transformSecret("same key for all", secretTransform::protect);
        if (r) s = *r;
      });
    }
  }
  for (const auto& s : sealed) {
    // A thread whose protect failed leaves its string empty, and that shows up here.
    ASSERT_FALSE(s.empty());
    // If two threads had each sealed with a key of their own, only the blobs of the key left on
    // disk would open.
    auto opened = transformSecret(s, secretTransform::unprotect);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "same key for all");
  }
}

}  // namespace
}  // namespace platform
