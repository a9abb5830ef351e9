// The browser launch: the launcher gets only the path of a private forwarding page, which holds the
// panel's address and goes away.
#include "provider/app/browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/sync.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

// The run of 64 letters is easy to search for, in the page's path as well as its content.
const std::string kURL = "http://127.0.0.1:43210/#" + std::string(64, 'a');

// What the stand-in launcher saw of the page while it ran.
struct Opened {
  std::filesystem::path page;
  std::string content;
  std::filesystem::perms perms = std::filesystem::perms::unknown;
};

class BrowserLaunchTest : public ::testing::Test {
 protected:
  // A value set in the environment of whoever runs the tests would turn the launch off.
  void SetUp() override { env_.unset("TESSARYN_NO_BROWSER"); }

  // Reads the page during the call, because the launch may remove it soon after. The event is set
  // last, so a test that has waited for it finds the record filled in.
  PageOpener recorder() {
    return [this](const std::filesystem::path& page) {
      std::lock_guard lock(mu_);
      opened_.page = page;
      std::ifstream in(page);
      std::ostringstream content;
      content << in.rdbuf();
      opened_.content = content.str();
      if (auto info = platform::statPath(page)) opened_.perms = info->perms;
      called_.set();
    };
  }
  Opened opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  std::mutex mu_;
  Opened opened_;
  core::Event called_;
};

TEST_F(BrowserLaunchTest, TheLauncherGetsAPrivatePageThatForwardsAndGoesAway) {
  // The launch stays in scope to the end of the test, so it is the 100 ms of keep, not the
  // destructor, that removes the page.
  BrowserLaunch launch(dir_.path(), kURL, {.delay = 0ms, .keep = 100ms}, recorder());
  ASSERT_TRUE(called_.waitFor(10s));
  Opened seen = opened();
  EXPECT_EQ(seen.page.parent_path(), dir_.path());
  EXPECT_EQ(seen.page.extension(), ".html");
  EXPECT_EQ(seen.page.string().find(std::string(64, 'a')), std::string::npos) << seen.page;
  if (testsupport::kFileModes) {
    EXPECT_EQ(seen.perms, platform::kPrivateFile);
  }
  // The page forwards in two ways, by a meta refresh and by script, and both must be there.
  EXPECT_NE(seen.content.find("content=\"0;url=" + kURL + "\""), std::string::npos) << seen.content;
  EXPECT_NE(seen.content.find("location.replace("), std::string::npos) << seen.content;
  EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(seen.page); }, 10s));
}

TEST_F(BrowserLaunchTest, ThePageGoesWithTheObjectAndNothingOpensWhenTurnedOff) {
  {
    // With an hour of keep, only the destructor can remove the page in time.
    BrowserLaunch launch(dir_.path(), kURL, {.delay = 0ms, .keep = 1h}, recorder());
    ASSERT_TRUE(called_.waitFor(10s));
    EXPECT_TRUE(std::filesystem::exists(opened().page));
  }
  EXPECT_FALSE(std::filesystem::exists(opened().page));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  env_.set("TESSARYN_NO_BROWSER", "1");
  Opened before = opened();
  { BrowserLaunch off(dir_.path(), kURL + "b", {.delay = 0ms, .keep = 1h}, recorder()); }
  // The event is still set from the first launch, so the recorded page is compared instead: a
  // second call would have replaced it.
  EXPECT_EQ(opened().page, before.page);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A provider that ends before the browser's moment has come opens nothing and leaves nothing behind,
// without waiting out the delay.
TEST_F(BrowserLaunchTest, AnEndDuringTheDelayOpensNothing) {
  { BrowserLaunch launch(dir_.path(), kURL, {.delay = 1h, .keep = 1h}, recorder()); }
  // The event would be set had the launcher been called; the hour of delay also means the
  // destructor must cut the wait short.
  EXPECT_FALSE(called_.waitFor(200ms));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST(ForwardingPageTest, TheAddressIsEscapedForHTML) {
  std::string page = forwardingPage("http://h/#a\"<b>&'");
  // Each character is escaped once: escaping & after the quote would turn &quot; into &amp;quot;
  // and fail here.
  EXPECT_NE(page.find("http://h/#a&quot;&lt;b&gt;&amp;&#39;"), std::string::npos) << page;
  // Searches the whole page, so the raw address may not appear in the script either.
  EXPECT_EQ(page.find("a\"<b>"), std::string::npos) << page;
}

}  // namespace
}  // namespace provider
