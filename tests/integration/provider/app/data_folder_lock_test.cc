// One provider per data folder: the lock refuses every other holder, in this process as in another, until
// the handle that holds it is closed. (tests/e2e starts the built program twice on one folder.)
#include "provider/app/data_folder_lock.h"

#include <gtest/gtest.h>

#include "core/path_text.h"
#include "platform/account.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

TEST(DataFolderLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  testsupport::TempDir dir;
  auto first = lockDataFolder(dir.path());
  ASSERT_TRUE(first) << first.error().message();

  auto second = lockDataFolder(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(dataFolderInUse())) << second.error().message();
  const std::string& text = second.error().message();
  EXPECT_NE(text.find("already running for this " + std::string(platform::kAccountName)), std::string::npos) << text;
  EXPECT_NE(text.find(core::utf8Of(dir.path())), std::string::npos) << text;

  first->reset();
  auto third = lockDataFolder(dir.path());
  EXPECT_TRUE(third) << third.error().message();
}

TEST(DataFolderLockTest, AFolderThatCannotHoldTheLockIsAnotherError) {
  testsupport::TempDir dir;
  auto missing = lockDataFolder(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(dataFolderInUse())) << missing.error().message();
}

}  // namespace
}  // namespace provider
