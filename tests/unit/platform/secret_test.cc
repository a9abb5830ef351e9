#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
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

// Runs `call` with a bound: should it wait on the FIFO at `fifo` (as opening one for reading does until a
// writer comes), a writer comes after the bound, so the test fails instead of hanging.
template <class Call>
auto withinBound(const std::filesystem::path& fifo, Call call) {
  auto result = std::async(std::launch::async, call);
  bool prompt = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!prompt) {
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_TRUE(prompt) << "the call waited on the FIFO";
  return result.get();
}

// A key that is there but must not be used is refused at once, with a sentence naming it, and left as it
// is: what is not a regular file (which could hold the start up for ever), and a key or key folder that
// other accounts can read or write (the key may already be copied; only the user can judge that).
TEST(Secret, AKeyThatMustNotBeUsedIsRefusedAtOnceAndLeftAlone) {
  struct Case {
    const char* name;
    bool replacesKey;  // the key file goes first, and `plant` puts something else in its place
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& key)> plant;
    std::string says;
  };
  const Case cases[] = {
      {"a FIFO in place of the key", true,
       [](const auto&, const auto& key) { ASSERT_EQ(mkfifo(key.c_str(), 0600), 0); }, "is not a regular file"},
      {"a folder in place of the key", true,
       [](const auto&, const auto& key) { std::filesystem::create_directory(key); }, "is not a regular file"},
      {"a link to a device in place of the key", true,
       [](const auto&, const auto& key) { std::filesystem::create_symlink("/dev/zero", key); }, "is not a regular file"},
      {"a key others can read", false,
       [](const auto&, const auto& key) { ASSERT_EQ(::chmod(key.c_str(), 0644), 0); }, "can be read by other accounts"},
      {"a key its group can write", false,
       [](const auto&, const auto& key) { ASSERT_EQ(::chmod(key.c_str(), 0620), 0); }, "can be read by other accounts"},
      {"a key folder others can list", false,
       [](const auto& dir, const auto&) { ASSERT_EQ(::chmod(dir.c_str(), 0755), 0); }, "is open to other accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHome home;
    auto sealed = transformSecret("payout", secretTransform::protect);
    ASSERT_TRUE(sealed);
    const auto dir = home.path() / "tessaryn";
    const auto key = dir / "identity.key";
    if (c.replacesKey) std::filesystem::remove(key);
    c.plant(dir, key);
    const auto before = std::filesystem::symlink_status(key);
    const std::string content = std::filesystem::is_regular_file(before) ? readFile(key) : "";

    for (auto how : {secretTransform::unprotect, secretTransform::protect}) {
      auto refused = withinBound(key, [&] { return transformSecret(*sealed, how); });
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is(secretKeyUnusable())) << refused.error().message();
      EXPECT_THAT(refused.error().message(), testing::HasSubstr(c.says));
      EXPECT_THAT(refused.error().message(), testing::HasSubstr(dir.string()));
    }
    // Nothing repaired or replaced behind the user's back.
    EXPECT_EQ(std::filesystem::symlink_status(key).type(), before.type());
    EXPECT_EQ(std::filesystem::symlink_status(key).permissions(), before.permissions());
    if (!content.empty()) {
      EXPECT_EQ(readFile(key), content);
    }
  }
}

}  // namespace
}  // namespace platform
