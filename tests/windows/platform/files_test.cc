/*
 * Exercises the file layer on real files in a temporary folder: the data folder's location, locks,
 * creation rules, identity, renames and a folder handle that confines names. Two helpers carry
 * most tests, one creating a file with content and one reading it back as text. Handles close when
 * their owner goes out of scope or is reset, and several tests depend on whether one is still open
 * at a given step.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/io.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/windows/win.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Fails if the file exists. The handle stays open as long as the caller keeps the result, and a
// caller that only tests the result closes it within that statement.
core::Result<UniqueFd> create(const fs::path& p, std::string_view content) {
  auto fd = openFile(p, {.access = OpenOptions::Access::write, .create = OpenOptions::Create::exclusive});
  if (!fd) return fd;
  if (auto w = writeAll(fd->get(), content); !w) return core::fail(w.error());
  return fd;
}

// An open error is returned as text in angle brackets, so a failed comparison shows the reason. A
// read error ends the loop like the end of the file and returns what was read so far.
std::string contentOf(const fs::path& p) {
  auto fd = openFile(p, {});
  if (!fd) return "<" + fd.error().message() + ">";
  std::string out;
  char buf[256];
  for (;;) {
    auto n = readSome(fd->get(), buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The data folder is %LOCALAPPDATA% when that is an absolute path, and the private folders below it are
// made with every missing parent.
TEST(WindowsFiles, TheDataFolderIsUnderLocalAppData) {
  TempDir dir;
  std::wstring previous(32768, L'\0');
  // The call returns the length without the terminating zero, or 0 when the variable is not set,
  // so an empty string here leads to removing the variable again below.
  previous.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", previous.data(), static_cast<DWORD>(previous.size())));
  SetEnvironmentVariableW(L"LOCALAPPDATA", dir.path().c_str());
  auto cache = userCacheDir();
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"relative\\folder");
  auto ignored = userCacheDir();
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would see the changed environment.
  SetEnvironmentVariableW(L"LOCALAPPDATA", previous.empty() ? nullptr : previous.c_str());

  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(*cache, dir.path());
  ASSERT_TRUE(ignored) << "the known folder serves when the variable is not an absolute path";
  EXPECT_TRUE(ignored->is_absolute());

  auto data = *cache / "Tessaryn" / "Provider-v0.2";
  ASSERT_TRUE(createPrivateDirs(data));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(createPrivateDirs(data)) << "an existing folder is fine";
  ASSERT_TRUE(create(dir.path() / "file", "x"));
  EXPECT_FALSE(createPrivateDirs(dir.path() / "file")) << "a file in the folder's place is not";
}

// The lock excludes every other open of the file, in this process too, until its handle is closed; it
// never blocks reading or writing the file's content through other handles.
TEST(WindowsFiles, AnExclusiveLockExcludesOtherOpensUntilClosed) {
  TempDir dir;
  auto path = dir.path() / "cache.lock";
  auto first = openFile(path, {.access = OpenOptions::Access::readWrite, .create = OpenOptions::Create::ifMissing});
  auto second = openFile(path, {.access = OpenOptions::Access::readWrite});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(lockExclusive(first->get()));
  // Both handles belong to this process, yet the second is refused at once instead of waiting for
  // the first.
  auto refused = lockExclusive(second->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(systemCode(refused.error()), std::errc::operation_would_block) << refused.error().message();

  // Written through the handle that was just refused the lock, while the first still holds it.
  EXPECT_TRUE(writeAll(second->get(), "content")) << "the lock leaves the content alone";
  EXPECT_EQ(contentOf(path), "content");

  first->reset();
  EXPECT_TRUE(lockExclusive(second->get())) << "closing the holder releases the lock";
}

TEST(WindowsFiles, CreationRulesAndTheirErrors) {
  TempDir dir;
  auto path = dir.path() / "file";
  auto missing = openFile(path, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(notFound(missing.error())) << missing.error().message();
  // A find from the end limited to position 0 tests for a prefix.
  EXPECT_EQ(missing.error().message().rfind("open ", 0), 0u);

  ASSERT_TRUE(create(path, "one"));
  auto again = create(path, "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(alreadyExists(again.error())) << again.error().message();
  // The refused creation must not have emptied or overwritten the file.
  EXPECT_EQ(contentOf(path), "one");
}

// The identity of a file is the same through every open and path, differs between files, and follows
// the file through a rename; a rename replaces the file in the target's place.
TEST(WindowsFiles, IdentityAndReplacingRename) {
  TempDir dir;
  auto a = dir.path() / "a", b = dir.path() / "b";
  // This handle is kept open through the rename below, whereas the one for b is closed straight
  // away.
  auto fa = create(a, "new");
  ASSERT_TRUE(fa);
  ASSERT_TRUE(create(b, "old"));
  auto byHandle = statHandle(fa->get());
  auto byPath = statPath(a);
  auto other = statPath(b);
  ASSERT_TRUE(byHandle && byPath && other);
  EXPECT_EQ(byHandle->identity, byPath->identity);
  EXPECT_NE(byPath->identity, other->identity);
  EXPECT_EQ(byPath->type, FileType::regular);
  EXPECT_EQ(byPath->size, 3);
  ASSERT_TRUE(syncFile(fa->get()));

  ASSERT_TRUE(renameFile(a, b)) << "replacing, while the source is still open";
  auto moved = statPath(b);
  ASSERT_TRUE(moved);
  // Compared with the identity taken before the rename, which shows that b is now the source file
  // itself and not the old b with new content.
  EXPECT_EQ(moved->identity, byHandle->identity);
  EXPECT_EQ(contentOf(b), "new");
  EXPECT_FALSE(fs::exists(a));

  auto free = freeBytes(dir.path());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
}

TEST(WindowsFiles, AConfinedFolderRefusesNamesOutsideIt) {
  TempDir dir;
  auto confined = ConfinedDir::open(dir.path());
  ASSERT_TRUE(confined) << confined.error().message();
  // Covers the parent and the folder itself, both separators, a drive-relative path, a named
  // stream and the empty name.
  for (const char* name : {"..", ".", "a\\b", "a/b", "C:x", "file:stream", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(confined->createExclusive(name, kPrivateFile));
  }
  auto made = confined->createExclusive("entry", kPrivateFile);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(writeAll(made->get(), "x"));
  made->reset();
  ASSERT_TRUE(confined->rename("entry", "renamed"));
  auto names = confined->list();
  ASSERT_TRUE(names);
  // The exact list shows that the old name is gone and that none of the refused names left a file
  // behind.
  EXPECT_EQ(*names, std::vector<std::string>{"renamed"});
  auto st = confined->stat("renamed");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 1);
  EXPECT_TRUE(confined->touch("renamed"));
  EXPECT_TRUE(confined->remove("renamed"));
  EXPECT_TRUE(notFound(confined->stat("renamed").error()));
}

}  // namespace
}  // namespace platform
