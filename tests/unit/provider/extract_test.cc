/*
 * Builds small zip archives and checks what extractZip leaves on disk and which error it gives.
 * Entries are handled in order, so when one is refused the files before it stay, and several tests
 * place a good entry first to show this. The tests cover names that would escape the folder, empty
 * files, permissions, the size limit, existing files and archives that do not open.
 */
#include "provider/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace provider {
namespace {

using testsupport::readFile;

using testsupport::ZipEntry;
namespace fs = std::filesystem;

class ExtractTest : public ::testing::Test {
 protected:
  fs::path archive() const { return tmp.path() / "a.zip"; }
  fs::path dest() const { return tmp.path() / "out"; }
  // Can be called repeatedly in one test: the archive is written again and an existing folder is
  // no error. Files from an earlier call stay, though, so a test that reuses their names must
  // remove dest() first.
  core::Result<void> extract(const std::vector<ZipEntry>& entries) {
    testsupport::writeZip(archive(), entries);
    fs::create_directory(dest());
    return extractZip(archive(), dest());
  }
  testsupport::TempDir tmp;
};

struct HostileCase {
  std::string label;
  ZipEntry entry;
  std::string error;
};

// Names with either kind of slash are tried, since a backslash separates folders too. "..hidden"
// climbs nowhere but is refused as well, with a different message.
TEST_F(ExtractTest, RefusesHostileEntriesBeforeWritingThem) {
  const std::vector<HostileCase> cases = {
      {"drive letter", ZipEntry::file("C:/Windows/evil.dll", "x"), "Unsafe archive entry"},
      {"drive letter with backslash", ZipEntry::file("C:\\evil.dll", "x"), "Unsafe archive entry"},
      {"leading slash", ZipEntry::file("/tmp/evil", "x"), "Unsafe archive entry"},
      {"leading backslash", ZipEntry::file("\\tmp\\evil", "x"), "Unsafe archive entry"},
      {"dot-dot slash", ZipEntry::file("../evil", "x"), "Unsafe archive entry"},
      {"dot-dot backslash", ZipEntry::file("..\\evil", "x"), "Unsafe archive entry"},
      {"climbing between slashes", ZipEntry::file("a/../../evil", "x"), "Unsafe archive entry"},
      {"exactly dot-dot", ZipEntry::file("..", ""), "Unsafe archive entry"},
      {"symbolic link", ZipEntry::symlink("link", "/etc/passwd"), "Unsafe archive entry"},
      {"name starting with two dots", ZipEntry::file("..hidden", "x"), "Unsafe archive path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, first.txt from the previous row would still be there and extraction would stop
    // at it, as it does not overwrite files.
    fs::remove_all(dest());
    // A harmless entry first shows that entries are taken in order and earlier ones stay.
    auto result = extract({ZipEntry::file("first.txt", "ok"), c.entry});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(readFile(dest() / "first.txt"), "ok");
    // This is where "../evil" would land, one level above the destination.
    EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
    EXPECT_FALSE(fs::exists(dest() / "link"));
    EXPECT_FALSE(fs::exists(dest() / "..hidden"));
  }
}

TEST_F(ExtractTest, BackslashNamesLandInSubfolders) {
  // The folder entry comes after a file that already needed the folder, so a folder that exists
  // must be accepted.
  ASSERT_TRUE(extract({ZipEntry::file("llama\\bin\\llama-server", "binary"), ZipEntry::folder("llama/bin/")}).has_value());
  EXPECT_EQ(readFile(dest() / "llama" / "bin" / "llama-server"), "binary");
}

// Empty entries (markers, empty configuration files) are common in runtime archives. The archive writer
// of the tests must not leak on them either: under AddressSanitizer a leak fails this test.
TEST_F(ExtractTest, EmptyEntriesBecomeEmptyFiles) {
  ASSERT_TRUE(extract({ZipEntry::file("empty.txt", ""), ZipEntry::file("bin/marker", "", 0100755),
                       ZipEntry::file("after.txt", "x")}));
  for (const char* name : {"empty.txt", "bin/marker"}) {
    SCOPED_TRACE(name);
    // The type is checked as well as the size, because an empty entry could also have ended up as
    // a folder or not at all.
    ASSERT_TRUE(fs::is_regular_file(dest() / name));
    EXPECT_EQ(fs::file_size(dest() / name), 0u);
  }
  EXPECT_EQ(readFile(dest() / "after.txt"), "x");
}

TEST_F(ExtractTest, FilesArePrivateAndExecutablesRunnable) {
  // The archive's mode decides only whether a file is executable: 0755 becomes 0700 and 0644
  // becomes 0600. An entry without a given mode is treated as a plain file.
  ASSERT_TRUE(extract({ZipEntry::file("run/llama-server", "#!/bin/sh\n", S_IFREG | 0755),
                       ZipEntry::file("run/readme.txt", "text", S_IFREG | 0644), ZipEntry::file("run/plain.txt", "text")})
                  .has_value());
  // The mask keeps the permission bits and the set-id and sticky bits, so an unexpected one of
  // these would fail the comparison too.
  auto mode = [&](const char* name) { return fs::status(dest() / "run" / name).permissions() & fs::perms::all; };
  EXPECT_EQ(mode("llama-server"), fs::perms::owner_all);
  EXPECT_EQ(mode("readme.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode("plain.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dest() / "run").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ExtractTest, DeclaredSizesAreLimitedBeforeAnythingIsWritten) {
  // The limit applies to the sum of declared sizes. In the first archive 1 + (limit - 1) is
  // exactly the limit and passes; in the second 1 + limit is one byte too many.
  const uint32_t limit = static_cast<uint32_t>(kArchiveLimit);
  // The big entry holds one byte but declares the rest of the limit.
  auto atLimit = extract({ZipEntry::file("small.bin", "s"), ZipEntry::declaring("big.bin", "b", limit - 1)});
  // Exactly at the limit the size check lets the entry through: extraction reaches it (and then finds
  // its data shorter than declared, which libzip reports).
  EXPECT_TRUE(fs::exists(dest() / "big.bin"));
  // The first extraction may succeed or fail here, as long as it does not fail for its size.
  if (!atLimit) {
    EXPECT_NE(atLimit.error().message(), "Archive too large");
  }

  // Removes the files of the first extraction, so that big.bin can only exist below if the second
  // one wrote it.
  fs::remove_all(dest());
  auto over = extract({ZipEntry::file("small.bin", "s"), ZipEntry::declaring("big.bin", "b", limit)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Archive too large");
  // The small entry was within the limit when its turn came, so it stays, while the one that
  // passes the limit is not even created.
  EXPECT_TRUE(fs::exists(dest() / "small.bin"));
  EXPECT_FALSE(fs::exists(dest() / "big.bin"));
}

TEST_F(ExtractTest, NeverOverwritesAFileAlreadyThere) {
  fs::create_directory(dest());
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // extraction starts.
  std::ofstream(dest() / "llama-server") << "old";
  testsupport::writeZip(archive(), {ZipEntry::file("llama-server", "new")});
  auto result = extractZip(archive(), dest());
  ASSERT_FALSE(result.has_value());
  // The system's own wording for a name that is already taken has to reach the message.
  EXPECT_NE(result.error().message().find("File exists"), std::string::npos) << result.error().message();
  EXPECT_EQ(readFile(dest() / "llama-server"), "old");
}

TEST_F(ExtractTest, ReportsAnArchiveThatDoesNotOpen) {
  std::ofstream(archive()) << "not a zip";
  fs::create_directory(dest());
  auto result = extractZip(archive(), dest());
  ASSERT_FALSE(result.has_value());
  // The message must contain the archive's path, so that the user can tell which file did not
  // open.
  EXPECT_NE(result.error().message().find(archive().string()), std::string::npos);
}

}  // namespace
}  // namespace provider
