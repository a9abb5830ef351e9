/*
 * Exercises how a provider's identity, a token bound to a payout address, is created, saved under
 * protection, loaded again and refused. ensureIdentity creates or returns the identity in a
 * folder, loadIdentity only reads it, and the tests plant, damage or remove the file between such
 * calls. Each fixture test works in its own folder and key home, so none sees another's file.
 * Expected errors are spelled out as full sentences, so a change of wording in the provider must
 * be made here too. The rule behind the failure tests is that whatever already occupies the file's
 * place is kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/path_text.h"
#include "platform/files.h"
#include "platform/secret.h"
#include "provider/coordinator/identity.h"
#include "provider/gpu/patterns.h"
#include "support/files.h"
#include "support/key_home.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace provider {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

using testsupport::KeyHome;
using testsupport::TempDir;

// The first two are one address in different letter case. kOther has only digits after its prefix,
// so lowercasing leaves it as it is and it can be compared directly.
constexpr const char* kMixed = "0xAbCdEf0123456789aBcDeF0123456789ABCDEF01";
constexpr const char* kMixedLower = "0xabcdef0123456789abcdef0123456789abcdef01";
constexpr const char* kOther = "0x1111111111111111111111111111111111111111";

constexpr const char* kEnterAddress =
    "Enter your public TESY payout address (0x followed by 40 hexadecimal characters).";
constexpr const char* kOtherAddress =
    "This PC is registered to the saved payout address. Restore that address to continue.";
// The account as people know it on each system.
#ifdef _WIN32
constexpr const char* kCannotUnlock =
    "Cannot unlock this provider identity. Use the same Windows account that registered it.";
#else
constexpr const char* kCannotUnlock =
    "Cannot unlock this provider identity. Use the same user account that registered it.";
#endif
// Stands for a file that unlocks but holds content breaking the rules; kCannotUnlock is for bytes
// that do not unlock at all.
constexpr const char* kInvalid = "Saved provider identity is invalid. Keep the file for recovery.";
constexpr const char* kCannotSave = "Could not save the provider identity. Registration was not sent.";

class IdentityFile : public testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / kIdentityFile; }

  // Saves `json` protected under the current key, as a file written by some other version would be.
  void saveProtected(const std::string& json) {
    // Protecting the text first lets loadIdentity get past unlocking, so that the test reaches the
    // checks on the JSON itself.
    auto sealed = platform::transformSecret(json, platform::secretTransform::protect);
    // A failed ASSERT returns from this helper only; the calling test still goes on.
    ASSERT_TRUE(sealed);
    writeFile(file(), *sealed);
  }

  KeyHome home;
  TempDir dir;
};

TEST(Payout, Rule) {
  EXPECT_TRUE(validPayout(kMixed));
  EXPECT_TRUE(validPayout(kOther));
  // The refused forms are the zero address, a capital X in the prefix, one digit too few or too
  // many, a space at either end, which is not trimmed, a last digit outside hexadecimal at the
  // right length, and no text.
  for (std::string bad : {
           std::string("0x") + std::string(40, '0'),
           std::string("0X") + std::string(40, 'a'),
           std::string("0x") + std::string(39, 'a'),
           std::string("0x") + std::string(41, 'a'),
           std::string(" ") + kMixedLower,
           std::string(kMixedLower) + " ",
           std::string("0x") + std::string(39, 'a') + "g",
           std::string(""),
       }) {
    // The quotes make a leading or trailing space visible in the failure message.
    EXPECT_FALSE(validPayout(bad)) << '"' << bad << '"';
  }
}

TEST_F(IdentityFile, CreatedOnceLowercasedAndProtected) {
  auto made = ensureIdentity(dir.path(), kMixed);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->version, 1);
  EXPECT_EQ(made->payout, kMixedLower);
  EXPECT_TRUE(core::isHex64(made->token));

  if (testsupport::kFileModes) {
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // These raw bytes serve twice: they must not show the token or address in plain form, and they
  // are the baseline for the comparison after the repeated calls.
  std::string onDisk = readFile(file());
  EXPECT_EQ(onDisk.find(made->token), std::string::npos);
  EXPECT_EQ(onDisk.find(kMixedLower), std::string::npos);

  // The result has two layers: the outer one says that reading worked, the inner one that an
  // identity was there.
  auto loaded = loadIdentity(dir.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->token, made->token);
  EXPECT_EQ((*loaded)->payout, kMixedLower);

  // Any case of the same address, or none, gives the saved identity; the file is never rewritten.
  for (std::string again : {std::string(kMixedLower), std::string("0xABCDEF0123456789ABCDEF0123456789ABCDEF01"),
                            std::string("")}) {
    // An empty address is enough only because an identity is already saved; in an empty folder the
    // same call asks for one.
    auto same = ensureIdentity(dir.path(), again);
    ASSERT_TRUE(same) << again;
    EXPECT_EQ(same->token, made->token);
  }
  EXPECT_EQ(readFile(file()), onDisk);

  auto other = ensureIdentity(dir.path(), kOther);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kOtherAddress);
}

TEST_F(IdentityFile, NoIdentityNeedsAValidAddress) {
  auto none = loadIdentity(dir.path());
  ASSERT_TRUE(none);
  // A missing file is a success without a value, not an error.
  EXPECT_FALSE(none->has_value());
  // kOther + 2 skips the "0x", so the third entry is a valid address but for its capital X. The
  // last has 41 digits instead of 40.
  for (std::string bad : {std::string(""), std::string("0x") + std::string(40, '0'), std::string("0X") + (kOther + 2),
                          std::string(kOther) + "1"}) {
    auto r = ensureIdentity(dir.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), kEnterAddress);
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(IdentityFile, FileOfAnotherAccountDamagedOrEmptyCannotBeUnlockedAndIsKept) {
  ASSERT_TRUE(ensureIdentity(dir.path(), kOther));
  std::string damaged = readFile(file());
  // Flips one bit in the middle and keeps the length, so the unlocking itself has to notice the
  // damage.
  damaged[damaged.size() / 2] ^= 0x01;
  // Besides the damaged copy: an empty file, and one a single byte longer than kSecretDataLimit.
  std::vector<std::string> contents = {damaged, std::string(), std::string(platform::kSecretDataLimit + 1, 'x')};
  if (testsupport::kKeyHomeIsAnAccount) {
    // Must come before the other account's call, which creates an identity of its own only when no
    // file is there.
    std::filesystem::remove(file());
    {
      // The block confines the other key home to this one creation, so the loads below run without
      // it.
      KeyHome otherAccount;
      ASSERT_TRUE(ensureIdentity(dir.path(), kOther));
    }
    contents.push_back(readFile(file()));
  }
  for (const std::string& content : contents) {
    writeFile(file(), content);
    auto loaded = loadIdentity(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), kCannotUnlock);
    // No new identity replaces a file that cannot be read: its token may still be recovered.
    auto ensured = ensureIdentity(dir.path(), kMixed);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), kCannotUnlock);
    // Compares every byte, so even a rewrite that still fails to unlock would be caught.
    EXPECT_EQ(readFile(file()), content);
  }
}

TEST_F(IdentityFile, InvalidContentIsRefusedAndKept) {
  const std::string token(64, 'a');
  // Differs from the good token in its last character only, which shows that uppercase hexadecimal
  // is refused in a saved token, while an entered address may use it.
  const std::string upperToken = std::string(63, 'a') + "A";
  for (const std::string& json : {
           R"({"version":2,"token":")" + token + R"(","payout":")" + kOther + R"("})",
           R"({"version":1,"token":")" + upperToken + R"(","payout":")" + kOther + R"("})",
           R"({"version":1,"token":")" + token + R"(","payout":"0x0000000000000000000000000000000000000000"})",
           R"({"version":"1","token":")" + token + R"(","payout":")" + kOther + R"("})",
           R"({"token":")" + token + R"(","payout":")" + kOther + R"("})",
           std::string("not json"),
       }) {
    SCOPED_TRACE(json);
    saveProtected(json);
    auto loaded = loadIdentity(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), kInvalid);
    // kOther is the address written in the JSON cases, so the refusal comes from the content and
    // not from a different address.
    auto ensured = ensureIdentity(dir.path(), kOther);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), kInvalid);
    EXPECT_TRUE(std::filesystem::exists(file()));
  }
  // Members it does not know are ignored.
  saveProtected(R"({"version":1,"token":")" + token + R"(","payout":")" + kOther + R"(","note":"x"})");
  auto loaded = loadIdentity(dir.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->token, token);
}

TEST_F(IdentityFile, AnotherProcessCreatingTheFileFirstWins) {
  struct Case {
    std::string winner;
    std::string ours;
    bool accepted;
  };
  const Case cases[] = {
      {kMixedLower, "0xABCDEF0123456789ABCDEF0123456789ABCDEF01", true},
      {kOther, kMixed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.winner);
    // Clears the previous round's file; with it in place neither call would have anything to
    // create.
    std::filesystem::remove(file());
    std::string winnerToken;
    // The callback runs inside the outer call and creates the file there, standing in for the
    // second process. The outer call must then adopt or refuse that identity, not put its own
    // token in its place.
    auto ours = ensureIdentity(dir.path(), c.ours, [&] {
      auto other = ensureIdentity(dir.path(), c.winner);
      // Leaves only the callback when it fails; winnerToken then stays empty and the check after
      // the outer call stops the test. The same check catches a callback that was never called.
      ASSERT_TRUE(other);
      winnerToken = other->token;
    });
    ASSERT_FALSE(winnerToken.empty());
    if (c.accepted) {
      ASSERT_TRUE(ours) << ours.error().message();
      EXPECT_EQ(ours->token, winnerToken);
    } else {
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().message(), kOtherAddress);
    }
    auto onDisk = loadIdentity(dir.path());
    ASSERT_TRUE(onDisk && onDisk->has_value());
    // Holds in both cases: the file carries the winner's token whether or not our address matched.
    EXPECT_EQ((*onDisk)->token, winnerToken);
  }
}

TEST_F(IdentityFile, DanglingLinkEndsWithAnError) {
  if (!testsupport::kSymbolicLinks) GTEST_SKIP() << "no symbolic links here";
  // The link occupies the name, yet following it finds no file, so the place looks taken and empty
  // at once. The call must still come to an end.
  std::filesystem::create_symlink(dir.path() / "missing", file());
  auto r = ensureIdentity(dir.path(), kOther);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), kCannotSave);
}

// Something that is not a regular file in the identity's place is refused at once, never waited on (a
// FIFO would hold the start up before the panel exists), and left where it is; no identity replaces it.
TEST_F(IdentityFile, WhatIsNotARegularFileInItsPlaceIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    bool here;  // this system can make it
  };
  ASSERT_TRUE(ensureIdentity(dir.path(), kOther));
  const auto saved = dir.path() / "saved.dat";
  // Moves a good identity aside for the link case: what the link leads to is valid, so it can be
  // refused only for being a link.
  std::filesystem::rename(file(), saved);
  // Making the device node needs root, so that case is skipped for other users.
  const Case cases[] = {
      {"a folder", [](const auto& path) { std::filesystem::create_directory(path); }, true},
      {"a link to the saved identity", [&](const auto& path) { std::filesystem::create_symlink(saved, path); },
       testsupport::kSymbolicLinks},
#ifndef _WIN32
      {"a FIFO", [](const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, true},
      {"a character device", [](const auto& path) { ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
       geteuid() == 0},
#endif
  };
  for (const auto& c : cases) {
    if (!c.here) continue;
    SCOPED_TRACE(c.name);
    // Also clears a folder; for a link it removes the link itself and leaves the saved identity
    // alone.
    std::filesystem::remove_all(file());
    c.plant(file());
    // Loads on a thread of its own, so that a load that blocks can be timed out instead of
    // blocking the test.
    auto loaded = std::async(std::launch::async, [&] { return loadIdentity(dir.path()); });
    bool prompt = loaded.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
#ifndef _WIN32
    // Opening the write end releases a reader waiting in open, and closing it gives that reader
    // end of file. Without a reader, O_NONBLOCK makes the open fail rather than wait. This has to
    // precede the ASSERT, as the future's destructor waits for the load to finish.
    if (!prompt) {
      // Let a reader stuck on the FIFO go, so that the test fails instead of hanging.
      int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
#endif
    ASSERT_TRUE(prompt) << "the load waited";
    auto r = loaded.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(platform::notRegularFile())) << r.error().message();
    EXPECT_EQ(r.error().message(), "The saved provider identity " + core::utf8Of(file()) +
                                       " is not a regular file. Put the identity file back, or remove what is in its place.");
    auto ensured = ensureIdentity(dir.path(), kOther);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), r.error().message());
    // symlink_status does not follow links; status would report the regular file behind the link
    // and fail that case.
    EXPECT_NE(std::filesystem::symlink_status(file()).type(), std::filesystem::file_type::regular);
  }
}

#ifndef _WIN32
// A key the user must attend to is named as such, not taken for another account's key.
TEST_F(IdentityFile, AKeyOthersCanReadIsReportedAsSuch) {
  ASSERT_TRUE(ensureIdentity(dir.path(), kOther));
  auto key = home.path() / "tessaryn" / "identity.key";
  // 0640 adds read access for the group, which is enough for the key to be refused.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  auto loaded = loadIdentity(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(platform::secretKeyUnusable()));
  EXPECT_EQ(loaded.error().message(), "The identity key " + key.string() +
                                          " can be read by other accounts. Make it private to you (chmod 600 " +
                                          key.string() + ") and start again.");
  // With the file gone, ensureIdentity has to protect a new identity and so meets the same key
  // error.
  std::filesystem::remove(file());
  auto fresh = ensureIdentity(dir.path(), kOther);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), loaded.error().message()) << "no identity is protected under that key either";
  EXPECT_FALSE(std::filesystem::exists(file()));
}
#endif

#ifndef _WIN32
// A process cannot limit the size of its files on Windows, so a failed write is staged on POSIX systems only.
// Runs in a child process: files may grow to 16 bytes only, so the identity's write fails.
bool saveFailsAndLeavesNoFile(const std::filesystem::path& dir) {
  // By default SIGXFSZ ends the process; when it is ignored, the oversized write returns an error
  // that the code can handle.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{16, 16};
  setrlimit(RLIMIT_FSIZE, &limit);
  auto r = ensureIdentity(dir, kOther);
  return !r && r.error().message() == kCannotSave && !std::filesystem::exists(dir / kIdentityFile);
}

TEST_F(IdentityFile, FailedWriteRemovesTheFile) {
  // The key exists beforehand, so that only the identity file meets the size limit.
  ASSERT_TRUE(platform::transformSecret("warm up", platform::secretTransform::protect));
  // The child process keeps the size limit and the ignored signal away from the other tests. The
  // result travels as the exit code, 0 for true, and _exit skips the exit handlers and static
  // destructors copied from the parent.
  EXPECT_EXIT(_exit(saveFailsAndLeavesNoFile(dir.path()) ? 0 : 1), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace provider
