#include "provider/app/browser.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/browser.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string forwardingPage(const std::string& url) {
  const std::string target = htmlEscaped(url);
  // The script replaces this page in the history, so Back does not return to a file that is gone; the
  // refresh does the same where scripts are off. No referrer leaves the page.
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n<title>Tessaryn Provider</title></head>\n"
         "<body><p><a id=\"panel\" href=\"" + target + "\">Open the Tessaryn Provider control panel</a></p>\n"
         "<script>location.replace(document.getElementById(\"panel\").href)</script></body></html>\n";
}

// The page and whether the launcher is running, shared by the object and its thread, which may outlive
// it (see the destructor).
struct BrowserLaunch::Shared {
  std::mutex mu;  // guards everything below
  std::optional<TempFile> page;
  bool opening = false;
  bool ended = false;  // the object is gone: the page is removed and no new one is kept
};

BrowserLaunch::BrowserLaunch(std::filesystem::path dataDir, std::string url, BrowserPolicy policy, PageOpener opener)
    : shared_(std::make_shared<Shared>()) {
  const char* off = std::getenv("TESSARYN_NO_BROWSER");
  if (off != nullptr && std::string_view(off) == "1") return;
  if (!opener) opener = platform::openInBrowser;
  thread_ = std::jthread([shared = shared_, life = life_.ctx, dir = std::move(dataDir), url = std::move(url), policy,
                          opener = std::move(opener)] {
    if (!core::pause(life, policy.delay)) return;
    auto written = writePrivateFile(dir, kPanelPagePrefix, kPanelPageSuffix, forwardingPage(url));
    if (!written) return;
    std::filesystem::path page = written->path();
    {
      std::lock_guard lock(shared->mu);
      if (shared->ended) return;  // removed with `written`
      shared->page.emplace(std::move(*written));
      shared->opening = true;
    }
    opener(page);
    {
      std::lock_guard lock(shared->mu);
      shared->opening = false;
    }
    // The browser reads the page when it opens, which may be a while after the launcher returned (a
    // browser that was not running yet); then the page goes.
    (void)core::pause(life, policy.keep);
    std::lock_guard lock(shared->mu);
    shared->page.reset();
  });
}

BrowserLaunch::~BrowserLaunch() {
  if (!thread_.joinable()) return;
  life_.cancel();
  bool opening;
  {
    std::lock_guard lock(shared_->mu);
    shared_->ended = true;
    shared_->page.reset();
    opening = shared_->opening;
  }
  if (opening) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace provider
