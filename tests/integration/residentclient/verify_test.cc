/*
 * Checks which stage and runtime files verifyModel accepts and which error each kind of bad file
 * gives. The fixture writes a valid pair of files with a matching configuration, and a test then
 * spoils one thing at a time and compares the outcome with the expected error. A callback that
 * runs after each read lets tests change the file or cancel while hashing is under way.
 */
#include "residentclient/verify.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "core/sha256.h"
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/hex.h"
#include "residentclient/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace residentclient {
namespace {

using testsupport::writeFile;

namespace fs = std::filesystem;

// A stage file of a few MiB (several reads) and a runtime beside it, with a configuration pinning both.
class ResidentVerifyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3145745 bytes: the odd 17 keep the size from being a multiple of a usual buffer size, so the
    // last read is a short one.
    content_.resize(3 * 1024 * 1024 + 17);
    // The second term makes neighbouring blocks of 4096 bytes differ. With i * 7 alone the pattern
    // would repeat every 256 bytes; with it, byte 0 is 0 and byte 4096 is 1, so blocks that are
    // skipped or swapped change the digest.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 4096);
    writeFile(stage(), content_);
    writeFile(dir_.path() / "tessaryn-stage", "#!/bin/sh\n");
    config_.Model = stage();
    config_.Runtime = dir_.path() / "tessaryn-stage";
    config_.StageSHA256 = core::sha256Hex(content_);
    config_.StageBytes = static_cast<int64_t>(content_.size());
  }

  fs::path stage() const { return dir_.path() / "stage.gguf"; }

  // Returns null for success, otherwise the address of the matching error, which tests compare
  // with the address of the one they expect. An error outside the list fails the test at once, so
  // the null returned then cannot pass for success.
  const core::Error* outcome(const std::function<void()>& afterEachRead = {},
                             const core::Context& ctx = core::Context::background()) {
    auto r = verifyModel(ctx, config_, afterEachRead);
    if (r) return nullptr;
    for (const core::Error* e : {&pinnedStageFileMissing(), &stageFileUnreadable(), &stageFileIntegrityMismatch(),
                                 &nativeStageBinaryMissing(), &core::canceled()}) {
      if (r.error().is(*e)) return e;
    }
    ADD_FAILURE() << "unexpected error " << r.error().message();
    return nullptr;
  }

  testsupport::TempDir dir_;
  std::string content_;
  Config config_;
};

TEST_F(ResidentVerifyModel, AcceptsThePinnedFile) {
  EXPECT_EQ(outcome(), nullptr);
  config_.StageBytes = 0;  // size not pinned
  EXPECT_EQ(outcome(), nullptr);
}

TEST_F(ResidentVerifyModel, Missing) {
  config_.Model = dir_.path() / "absent.gguf";
  EXPECT_EQ(outcome(), &pinnedStageFileMissing());
  // The parent of this path is a regular file, which the system may report differently from an
  // absent name; both count as missing.
  config_.Model = stage() / "below-a-file";
  EXPECT_EQ(outcome(), &pinnedStageFileMissing());
}

TEST_F(ResidentVerifyModel, WrongTypeSizeOrDigest) {
  const core::Error* mismatch = &stageFileIntegrityMismatch();

  config_.StageBytes = static_cast<int64_t>(content_.size()) + 1;
  EXPECT_EQ(outcome(), mismatch) << "another size";
  // Each pinned value is restored before the next check, so that only one thing is wrong at a
  // time.
  config_.StageBytes = static_cast<int64_t>(content_.size());

  // The size still matches, so only the digest can give this file away.
  config_.StageSHA256 = core::sha256Hex(content_ + "x");
  EXPECT_EQ(outcome(), mismatch) << "another digest";
  config_.StageSHA256 = core::sha256Hex(content_);

  if (testsupport::kSymbolicLinks) {
    fs::create_symlink(stage(), dir_.path() / "link.gguf");
    config_.Model = dir_.path() / "link.gguf";
    EXPECT_EQ(outcome(), mismatch) << "a link to the right file";
  }

  config_.Model = dir_.path();
  EXPECT_EQ(outcome(), mismatch) << "a folder";

  writeFile(dir_.path() / "empty.gguf", "");
  config_.Model = dir_.path() / "empty.gguf";
  // With the size not pinned and the digest correct, being empty is the only ground left for
  // refusal.
  config_.StageBytes = 0;
  config_.StageSHA256 = core::sha256Hex("");
  EXPECT_EQ(outcome(), mismatch) << "zero bytes, even with the digest of nothing";
}

TEST_F(ResidentVerifyModel, FileChangedWhileHashed) {
  int reads = 0;
  // Only the modification time changes; the content stays the same.
  EXPECT_EQ(outcome([&] {
              // Acts on the second read, when hashing has begun but the file is not yet finished.
              // The digest still comes out right, so the change has to be noticed from the file's
              // modification time.
              if (++reads == 2) {
                fs::last_write_time(stage(), fs::last_write_time(stage()) - std::chrono::hours(1));
              }
            }),
            &stageFileIntegrityMismatch());

  if (testsupport::kReplaceOpenFiles) {
    writeFile(dir_.path() / "other.gguf", content_);
    reads = 0;
    EXPECT_EQ(outcome([&] {
                // The copy has the same bytes, so the digest cannot tell the two apart; what
                // counts is that the path now names another file than the one being read.
                if (++reads == 1) fs::rename(dir_.path() / "other.gguf", stage());
              }),
              &stageFileIntegrityMismatch())
        << "replaced by an identical copy";
  }
}

TEST_F(ResidentVerifyModel, Unreadable) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file mode that keeps the owner from reading; its access lists do";
#else
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  chmod(stage().c_str(), 0);
  EXPECT_EQ(outcome(), &stageFileUnreadable());
#endif
}

TEST_F(ResidentVerifyModel, RuntimeMissing) {
  config_.Runtime = dir_.path() / "absent";
  EXPECT_EQ(outcome(), &nativeStageBinaryMissing());
  config_.Runtime = dir_.path();
  EXPECT_EQ(outcome(), &nativeStageBinaryMissing()) << "a folder";
  if (testsupport::kSymbolicLinks) {
    // The target is the valid runtime, so it is the link itself that is refused, as with the stage
    // file.
    fs::create_symlink(dir_.path() / "tessaryn-stage", dir_.path() / "runtime-link");
    config_.Runtime = dir_.path() / "runtime-link";
    EXPECT_EQ(outcome(), &nativeStageBinaryMissing()) << "a link";
  }
}

TEST_F(ResidentVerifyModel, StopsWhenCancelled) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The first read triggers the cancellation, so it arrives in the middle of hashing and must be
  // reported as such, not as a mismatch.
  EXPECT_EQ(outcome([&] { cancel(); }, ctx), &core::canceled());
}

}  // namespace
}  // namespace residentclient
