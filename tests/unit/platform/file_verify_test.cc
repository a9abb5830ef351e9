/*
 * Runs verifyFile on a file the fixture writes: left alone, altered between reads, held to other
 * bounds or digests, and cancelled midway. The hook passed as the last argument is called after a
 * read, so a test can act at a known point of the hashing. Expected results in the tables are
 * addresses of shared error objects, with null for success.
 */
#include "platform/file_verify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;

// A file of several reads' worth of bytes, and what verifying it against its own size and digest gives
// when something happens to it after a given read.
class FileVerify : public ::testing::Test {
 public:
  void SetUp() override {
    // Two full buffers and five bytes over, so with reads of at most kFileBufferSize, bytes are
    // still to come after the first one.
    content_.assign(2 * kFileBufferSize + 5, '\0');
    // i * 13 alone would repeat every 256 bytes; i / 977 shifts the pattern, so byte 1024 is 1
    // where byte 0 is 0.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 13 + i / 977);
    writeFile(file(), content_);
  }

  fs::path file() const { return dir_.path() / "model.bin"; }
  FileExpectation exact() const {
    auto size = static_cast<int64_t>(content_.size());
    return {size, size, core::sha256Hex(content_)};
  }

  // Gives a pointer that EXPECT_EQ can compare, which relies on each accessor returning the same
  // object every time. An unexpected error also gives null, but ADD_FAILURE has already failed the
  // test.
  const core::Error* outcome(const FileExpectation& expected, const std::function<void()>& afterEachRead = {}) {
    auto r = verifyFile(core::Context::background(), file(), expected, afterEachRead);
    if (r) return nullptr;
    for (const core::Error* e : {&fileMissing(), &fileMismatch(), &fileUnreadable()}) {
      if (r.error().is(*e)) return e;
    }
    ADD_FAILURE() << "unexpected error " << r.error().message();
    return nullptr;
  }

  testsupport::TempDir dir_;
  std::string content_;
};

// Each change happens after the first read, while the file is being hashed; only an untouched file passes.
TEST_F(FileVerify, AFileThatChangesWhileReadIsAnotherFile) {
  struct change {
    const char* name;
    std::function<void(FileVerify&)> apply;
    const core::Error* expected;
  };
  std::vector<change> cases = {
      {"nothing", [](FileVerify&) {}, nullptr},
      {"modification time moved",
       [](FileVerify& t) { fs::last_write_time(t.file(), fs::last_write_time(t.file()) - std::chrono::hours(1)); },
       &fileMismatch()},
      {"grew at its end",
       [](FileVerify& t) {
         std::ofstream out(t.file(), std::ios::app | std::ios::binary);
         out << 'x';
       },
       &fileMismatch()},
  };
  if (testsupport::kReplaceOpenFiles) {
    cases.push_back({"replaced by an identical copy",
                     [](FileVerify& t) {
                       // Length and bytes equal the original's, so neither size nor digest can
                       // tell the copy apart.
                       writeFile(t.dir_.path() / "copy.bin", t.content_);
                       fs::rename(t.dir_.path() / "copy.bin", t.file());
                     },
                     &fileMismatch()});
    // Gone midway is a mismatch; fileMissing is for a path with nothing there at the start.
    cases.push_back({"removed", [](FileVerify& t) { fs::remove(t.file()); }, &fileMismatch()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file(), content_);
    int reads = 0;
    EXPECT_EQ(outcome(exact(), [&] {
                // Without the count the change would be repeated after later reads, adding another
                // byte each time.
                if (++reads == 1) c.apply(*this);
              }),
              c.expected);
  }
}

TEST_F(FileVerify, ChecksPresenceTypeSizeAndDigest) {
  auto size = static_cast<int64_t>(content_.size());
  const std::string digest = core::sha256Hex(content_);
  fs::create_directory(dir_.path() / "folder");
  struct check {
    const char* name;
    fs::path path;
    int64_t minSize, maxSize;
    bool ownDigest;  // false: the digest of other bytes
    const core::Error* outcome;
  };
  // "below a file" uses a regular file as a folder, which POSIX reports as ENOTDIR rather than
  // ENOENT; both must count as missing.
  std::vector<check> cases = {
      {"the file", file(), size, size, true, nullptr},
      {"within bounds", file(), 1, size + 1, true, nullptr},
      {"missing", dir_.path() / "absent.bin", size, size, true, &fileMissing()},
      {"below a file", file() / "x", size, size, true, &fileMissing()},
      {"too small a bound", file(), 1, size - 1, true, &fileMismatch()},
      {"too large a bound", file(), size + 1, size + 2, true, &fileMismatch()},
      {"another digest", file(), size, size, false, &fileMismatch()},
      {"a folder", dir_.path() / "folder", 0, size, true, &fileMismatch()},
  };
  if (testsupport::kSymbolicLinks) {
    fs::create_symlink(file(), dir_.path() / "link.bin");
    // Size and digest fit the link's target, so the refusal is for the link itself.
    cases.push_back({"a link to the file", dir_.path() / "link.bin", size, size, true, &fileMismatch()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileExpectation expected{c.minSize, c.maxSize, c.ownDigest ? digest : core::sha256Hex("other")};
    auto r = verifyFile(core::Context::background(), c.path, expected);
    if (c.outcome == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.outcome)) << r.error().message();
    }
  }
}

TEST_F(FileVerify, StopsWithTheContext) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The file itself matches, so the cancelled context is the only reason to fail.
  auto r = verifyFile(ctx, file(), exact(), [&] { cancel(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::canceled()));
}

}  // namespace
}  // namespace platform
