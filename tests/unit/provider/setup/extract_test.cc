#include "provider/setup/extract.h"
#include "provider/setup/tar_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/path_text.h"
#include "support/files.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace provider {
namespace {

using testsupport::readFile;
using testsupport::TarEntry;
using testsupport::ZipEntry;
namespace fs = std::filesystem;

enum class Format { zip, tarGz };

// Gives each run a readable suffix; gtest accepts only letters, digits and underscores here.
std::string formatName(const ::testing::TestParamInfo<Format>& info) {
  return info.param == Format::zip ? "Zip" : "TarGz";
}

// Every rule of extraction holds alike for both archive formats: each case runs against each.
class ExtractTest : public ::testing::TestWithParam<Format> {
 protected:
  fs::path archive() const { return root / (GetParam() == Format::zip ? "a.zip" : "a.tar.gz"); }
  fs::path dest() const { return root / "out"; }
  void write(const std::vector<ZipEntry>& entries) {
    if (GetParam() == Format::zip) {
      testsupport::writeZip(archive(), entries);
    } else {
      testsupport::writeTarGz(archive(), std::vector<TarEntry>(entries.begin(), entries.end()));
    }
  }
  core::Result<void> extract(const std::vector<ZipEntry>& entries) {
    fs::create_directories(dest());
    write(entries);
    return extractArchive(core::Context::background(), archive(), dest());
  }
  testsupport::TempDir tmp;
  fs::path root = tmp.path();  // where the archive and the destination folder are
};

struct HostileCase {
  std::string label;
  ZipEntry entry;
  std::string error;
};

TEST_P(ExtractTest, RefusesHostileEntriesBeforeWritingThem) {
  // Both slashes count as separators and a drive letter is refused on every system, not just on
  // Windows. A name such as ..hidden does not climb, yet a separate rule with its own message
  // refuses it.
  const std::vector<HostileCase> cases = {
      {"drive letter", ZipEntry::file("C:/Windows/evil.dll", "x"), "Unsafe archive entry"},
      {"drive letter with backslash", ZipEntry::file("C:\\evil.dll", "x"), "Unsafe archive entry"},
      {"leading slash", ZipEntry::file("/tmp/evil", "x"), "Unsafe archive entry"},
      {"leading backslash", ZipEntry::file("\\tmp\\evil", "x"), "Unsafe archive entry"},
      {"dot-dot slash", ZipEntry::file("../evil", "x"), "Unsafe archive entry"},
      {"dot-dot backslash", ZipEntry::file("..\\evil", "x"), "Unsafe archive entry"},
      {"climbing between slashes", ZipEntry::file("a/../../evil", "x"), "Unsafe archive entry"},
      {"exactly dot-dot", ZipEntry::file("..", ""), "Unsafe archive entry"},
      {"symbolic link out of the folder", ZipEntry::symlink("link", "/etc/passwd"), "Unsafe archive entry"},
      {"symbolic link climbing up", ZipEntry::symlink("link", "../../etc/passwd"), "Unsafe archive entry"},
      {"name starting with two dots", ZipEntry::file("..hidden", "x"), "Unsafe archive path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, first.txt left by the previous case would already exist, and extraction
    // refuses to overwrite.
    fs::remove_all(dest());
    // A harmless entry first shows that entries are taken in order and earlier ones stay.
    auto result = extract({ZipEntry::file("first.txt", "ok"), c.entry});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(readFile(dest() / "first.txt"), "ok");
    // Just outside the destination, where ../evil would have landed.
    EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
    // symlink_status looks at the link itself. Following it would report a dangling link as absent
    // and hide that one had been created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "link")));
    EXPECT_FALSE(fs::exists(dest() / "..hidden"));
  }
}

// A user's folder and the archive's own names may be outside ASCII (the entry names are UTF-8): they are
// the names that arrive, not their ANSI reading on Windows.
TEST_P(ExtractTest, NamesOutsideASCIIComeThrough) {
  const std::string name = "Jos\xc3\xa9 \xc3\x9cnal";
  // The same name is used for the surrounding folder and inside the archive, so both the paths
  // passed in and the names read out are covered.
  root = tmp.path() / core::pathFromUTF8(name);
  ASSERT_TRUE(extract({ZipEntry::file(name + "/\xe6\xa8\xa1\xe5\x9e\x8b.txt", "weights")}).has_value());
  EXPECT_EQ(readFile(dest() / core::pathFromUTF8(name) / core::pathFromUTF8("\xe6\xa8\xa1\xe5\x9e\x8b.txt")), "weights");
}

TEST_P(ExtractTest, BackslashNamesLandInSubfolders) {
  // The folder entry comes after a file that already needed the folder, so finding it there must
  // not be an error.
  ASSERT_TRUE(extract({ZipEntry::file("llama\\bin\\llama-server", "binary"), ZipEntry::folder("llama/bin/")}).has_value());
  EXPECT_EQ(readFile(dest() / "llama" / "bin" / "llama-server"), "binary");
}

// Empty entries (markers, empty configuration files) are common in runtime archives. The archive writer
// of the tests must not leak on them either: under AddressSanitizer a leak fails this test.
TEST_P(ExtractTest, EmptyEntriesBecomeEmptyFiles) {
  // The last entry has content, which shows that reading carries on correctly after entries
  // without data.
  ASSERT_TRUE(extract({ZipEntry::file("empty.txt", ""), ZipEntry::file("bin/marker", "", 0100755),
                       ZipEntry::file("after.txt", "x")}));
  for (const char* name : {"empty.txt", "bin/marker"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(dest() / name));
    EXPECT_EQ(fs::file_size(dest() / name), 0u);
  }
  EXPECT_EQ(readFile(dest() / "after.txt"), "x");
}

TEST_P(ExtractTest, FilesArePrivateAndExecutablesRunnable) {
  if (!testsupport::kFileModes) GTEST_SKIP() << "this system keeps no file modes";
  // The modes are octal with the regular-file bits in front: 0100755 is an executable and 0100644
  // is not. The third file takes the helper's default.
  ASSERT_TRUE(extract({ZipEntry::file("run/llama-server", "#!/bin/sh\n", 0100755),
                       ZipEntry::file("run/readme.txt", "text", 0100644), ZipEntry::file("run/plain.txt", "text")})
                  .has_value());
  auto mode = [&](const char* name) { return fs::status(dest() / "run" / name).permissions() & fs::perms::all; };
  // Only the owner keeps access: 0755 becomes 0700 and 0644 becomes 0600. The archive's mode
  // therefore decides just whether the file can be run.
  EXPECT_EQ(mode("llama-server"), fs::perms::owner_all);
  EXPECT_EQ(mode("readme.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode("plain.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dest() / "run").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_P(ExtractTest, DeclaredSizesAreLimitedBeforeAnythingIsWritten) {
  const uint32_t limit = static_cast<uint32_t>(kArchiveLimit);
  // The big entry holds one byte but declares the rest of the limit.
  auto atLimit = extract({ZipEntry::file("small.bin", "s"), ZipEntry::declaring("big.bin", "b", limit - 1)});
  // Exactly at the limit the size check lets the entry through: extraction reaches it (and then finds
  // its data shorter than declared, which the reader reports).
  EXPECT_TRUE(fs::exists(dest() / "big.bin"));
  // Whether the short data is reported as an error is left open; it just must not be the size
  // error.
  if (!atLimit) {
    EXPECT_NE(atLimit.error().message(), "Archive too large");
  }

  fs::remove_all(dest());
  // The big entry alone would fit, but with the small one the total is one byte over, so sizes are
  // summed across entries. The refusal comes before big.bin is created, while small.bin stays.
  auto over = extract({ZipEntry::file("small.bin", "s"), ZipEntry::declaring("big.bin", "b", limit)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Archive too large");
  EXPECT_TRUE(fs::exists(dest() / "small.bin"));
  EXPECT_FALSE(fs::exists(dest() / "big.bin"));
}

TEST_P(ExtractTest, NeverOverwritesAFileAlreadyThere) {
  fs::create_directory(dest());
  std::ofstream(dest() / "llama-server") << "old";
  write({ZipEntry::file("llama-server", "new")});
  auto result = extractArchive(core::Context::background(), archive(), dest());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("File exists"), std::string::npos) << result.error().message();
  EXPECT_EQ(readFile(dest() / "llama-server"), "old");
}

TEST_P(ExtractTest, ReportsAnArchiveThatDoesNotOpen) {
  std::ofstream(archive()) << "not an archive";
  fs::create_directory(dest());
  auto result = extractArchive(core::Context::background(), archive(), dest());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find(archive().string()), std::string::npos) << result.error().message();
}

// A stop while the runtime is being unpacked ends the extraction before its next write, whatever the
// archive holds.
TEST_P(ExtractTest, AnEndedContextStopsBeforeTheNextWrite) {
  fs::create_directories(dest());
  write({ZipEntry::file("first.txt", "ok"), ZipEntry::file("second.txt", "ok")});
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  auto result = extractArchive(ctx, archive(), dest());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(core::canceled())) << result.error().message();
  EXPECT_TRUE(fs::is_empty(dest()));
}

// Runs each TEST_P above twice, once for each format.
INSTANTIATE_TEST_SUITE_P(Formats, ExtractTest, ::testing::Values(Format::zip, Format::tarGz), formatName);

// A ZIP entry's data is decompressed for as long as it yields bytes, whatever the central directory
// says; the extraction holds it to what it declared, so that the archive limit bounds what is written.
TEST(ZipExtractTest, AnEntryIsCutAndRefusedPastItsDeclaredSize) {
  const std::string data(8 << 20, 'z');  // deflates to a few kilobytes
  struct Case {
    const char* label;
    uint32_t declared;
    bool refused;
  };
  const Case cases[] = {
      {"declares far less than it yields", 4096, true},
      {"declares one byte less", static_cast<uint32_t>(data.size() - 1), true},
      {"declares exactly what it yields", static_cast<uint32_t>(data.size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir tmp;
    ZipEntry bomb = ZipEntry::declaring("bomb.bin", data, c.declared);
    bomb.deflated = true;
    testsupport::writeZip(tmp.path() / "a.zip", {bomb, ZipEntry::file("after.txt", "x")});
    ASSERT_LT(fs::file_size(tmp.path() / "a.zip"), 1u << 20);
    fs::create_directories(tmp.path() / "out");
    auto result = extractZip(core::Context::background(), tmp.path() / "a.zip", tmp.path() / "out");
    EXPECT_LE(fs::file_size(tmp.path() / "out" / "bomb.bin"), c.declared);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "Archive entry larger than declared");
      EXPECT_FALSE(fs::exists(tmp.path() / "out" / "after.txt"));
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(readFile(tmp.path() / "out" / "bomb.bin"), data);
    }
  }
}

// What only tar archives can hold, and how a damaged one fails.
class TarGzExtractTest : public ::testing::Test {
 protected:
  fs::path archive() const { return tmp.path() / "runtime.tar.gz"; }
  fs::path dest() const { return tmp.path() / "out"; }
  core::Result<void> extractBytes(const std::string& bytes) {
    std::ofstream(archive(), std::ios::binary | std::ios::trunc) << bytes;
    fs::remove_all(dest());
    fs::create_directories(dest());
    return extractTarGz(core::Context::background(), archive(), dest());
  }
  core::Result<void> extract(const std::vector<TarEntry>& entries, bool gnu = false) {
    return extractBytes(testsupport::tarGzBytes(entries, gnu));
  }
  testsupport::TempDir tmp;
};

// Makes entries from a raw tar type character: '1' is a hard link, '2' a symbolic link, '3' a
// character device and '6' a named pipe.
TarEntry special(std::string name, char type, std::string link = {}) {
  TarEntry e;
  e.name = std::move(name);
  e.type = type;
  e.linkTarget = std::move(link);
  return e;
}

TEST_F(TarGzExtractTest, RefusesLinksDevicesAndRenamedClimbers) {
  // The header carries an innocent name and the pax record replaces it, so the path check has to
  // run on the final name.
  TarEntry paxClimber = ZipEntry::file("harmless", "x");
  paxClimber.paxPath = "../evil";
  // At over 120 characters the name does not fit tar's 100-byte field and travels in a GNU
  // long-name record. It goes one folder down and three up, which leaves the destination.
  TarEntry longClimber = ZipEntry::file(std::string(120, 'a') + "/../../../evil", "x");
  longClimber.gnuLongName = true;
  struct Case {
    std::string label;
    TarEntry entry;
  };
  const std::vector<Case> cases = {
      {"hard link", special("hard", '1', "first.txt")},
      {"symbolic link into a subfolder", special("link", '2', "sub/first.txt")},
      {"character device", special("dev", '3')},
      {"named pipe", special("fifo", '6')},
      {"pax path that climbs out", paxClimber},
      {"GNU long name that climbs out", longClimber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = extract({ZipEntry::file("first.txt", "ok"), c.entry});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Unsafe archive entry");
    EXPECT_EQ(readFile(dest() / "first.txt"), "ok");
    EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
    // Nothing may remain under the entry's own name either, including the harmless header name
    // that the pax path replaced.
    for (const char* name : {"hard", "link", "dev", "fifo", "harmless"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / name))) << name;
    }
  }
}

// Linux builds name their shared libraries through links to a file beside them; those become copies,
// never links, and a chain of them resolves whatever order the archive lists it in.
TEST_F(TarGzExtractTest, LinksToAFileBesideThemBecomeCopies) {
  // Both links are listed before the real file, and the first points to the second. Neither can be
  // copied when it is read, so they have to be settled once the files are there.
  ASSERT_TRUE(extract({special("bin/libllama.so", '2', "libllama.so.0"), special("bin/libllama.so.0", '2', "libllama.so.0.0.10107"),
                       ZipEntry::file("bin/libllama.so.0.0.10107", "library", 0100755)})
                  .has_value());
  for (const char* name : {"libllama.so", "libllama.so.0"}) {
    SCOPED_TRACE(name);
    fs::path p = dest() / "bin" / name;
    // Looks at the entry without following it, so a link left in place would fail here even if its
    // target had the right content.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(readFile(p), "library");
    if (testsupport::kFileModes) {
      // The copy has to be as executable as the file it was made from.
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }

  // The target is nowhere in the archive, so there is nothing to copy, and the link is refused
  // like any other unsafe entry.
  auto dangling = extract({special("libmissing.so", '2', "libmissing.so.1")});
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message(), "Unsafe archive entry");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "libmissing.so")));
}

TEST_F(TarGzExtractTest, ReadsPaxGnuAndPrefixedNames) {
  TarEntry pax = ZipEntry::file("short", "pax data");
  // 150 letters exceed the 100-byte name field, so this path exists only in the pax record and
  // "short" must not appear as the result.
  pax.paxPath = "llama-b10107/" + std::string(150, 'p') + ".txt";
  TarEntry gnuLong = ZipEntry::file("llama-b10107/" + std::string(130, 'g') + ".txt", "gnu data");
  gnuLong.gnuLongName = true;
  // The flag asks the builder for its GNU variant of the archive; pax and GNU names are mixed in
  // it on purpose.
  ASSERT_TRUE(extract({pax, gnuLong, ZipEntry::file("llama-b10107/llama-server", "x", 0100755)}, true).has_value());
  EXPECT_EQ(readFile(dest() / "llama-b10107" / (std::string(150, 'p') + ".txt")), "pax data");
  EXPECT_EQ(readFile(dest() / "llama-b10107" / (std::string(130, 'g') + ".txt")), "gnu data");
  if (testsupport::kFileModes) {
    EXPECT_EQ(fs::status(dest() / "llama-b10107" / "llama-server").permissions() & fs::perms::all,
              fs::perms::owner_all);
  }
}

TEST_F(TarGzExtractTest, DamagedArchivesFailWithoutCrashing) {
  // 5000 bytes span ten tar blocks of 512, so the data does not fit in a single block.
  const std::vector<TarEntry> good = {ZipEntry::file("a.txt", std::string(5000, 'a')), ZipEntry::file("b.txt", "b")};
  const std::string whole = testsupport::tarGzBytes(good);
  TarEntry badSum = ZipEntry::file("a.txt", "a");
  badSum.badChecksum = true;
  TarEntry hugePax = ZipEntry::file("a.txt", "a");
  // One byte over the limit, the smallest size that must be refused.
  hugePax.paxPath = std::string(kTarMetadataLimit + 1, 'p');
  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;  // a part of the error text
  };
  // A gzip stream ends with 4 bytes of checksum and 4 of length. Cutting 12 bytes removes both and
  // some compressed data, while overwriting the last 4 damages the length alone. The 600 letters
  // are longer than one tar block, so that input is not refused merely for being short.
  const std::vector<Case> cases = {
      {"gzip stream cut short", whole.substr(0, whole.size() - 12), "unexpected end"},
      {"gzip trailer corrupted", whole.substr(0, whole.size() - 4) + "XXXX", "read "},
      {"not gzip at all", std::string(600, 'x'), "read "},
      {"header checksum wrong", testsupport::tarGzBytes({badSum}), "bad header checksum"},
      {"extended header over the limit", testsupport::tarGzBytes({hugePax}), "extended header too large"},
      {"empty file", "", "unexpected end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = extractBytes(c.bytes);
    ASSERT_FALSE(result.has_value());
    // Only a fragment is compared, since the rest of the message may carry details such as the
    // path.
    EXPECT_NE(result.error().message().find(c.expected), std::string::npos) << result.error().message();
  }
}

// After the end blocks a tar writer pads to its record size; more than that is read for nothing, and
// gzip can make it as long as it likes.
TEST_F(TarGzExtractTest, WhatFollowsTheEndIsBounded) {
  const std::string tar = testsupport::tarBytes({ZipEntry::file("a.txt", "a")});
  // The reader stops at the first end block; the second one counts as what follows.
  const std::size_t atLimit = kTarTrailingLimit - 512;
  auto within = extractBytes(testsupport::gzipBytes(tar + std::string(atLimit, '\0')));
  EXPECT_TRUE(within.has_value()) << within.error().message();
  EXPECT_EQ(readFile(dest() / "a.txt"), "a");

  for (const std::string& more : {std::string(atLimit + 1, '\0'), std::string(64 << 20, '\0')}) {
    SCOPED_TRACE(more.size());
    auto over = extractBytes(testsupport::gzipBytes(tar + more));
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().message().find("too much data after the end of the tar archive"), std::string::npos)
        << over.error().message();
  }
  // A second gzip member after the end is more of the same stream.
  auto member = extractBytes(testsupport::gzipBytes(tar) + testsupport::gzipBytes(std::string(2 << 20, '\0')));
  ASSERT_FALSE(member.has_value());
  EXPECT_NE(member.error().message().find("too much data after the end"), std::string::npos) << member.error().message();
}

TEST(ArchiveNameTest, TarGzIsRecognisedByItsName) {
  EXPECT_TRUE(isTarGzName("https://example.org/llama-b10107-bin-ubuntu-vulkan-x64.tar.gz"));
  EXPECT_TRUE(isTarGzName("runtime.tgz"));
  // A query after the name is ignored, so a download address is recognised like a file name.
  EXPECT_TRUE(isTarGzName("https://example.org/a.tar.gz?download=1"));
  EXPECT_FALSE(isTarGzName("https://example.org/llama-b10107-bin-win-vulkan-x64.zip"));
  // The last extension decides; .tar.gz in the middle of a name does not count.
  EXPECT_FALSE(isTarGzName("https://example.org/a.tar.gz.zip"));
}

}  // namespace
}  // namespace provider
