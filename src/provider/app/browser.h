#pragma once

// Opens the control panel in the user's default browser once the provider listens, so that a start from a
// desktop shortcut needs no copied link. TESSARYN_NO_BROWSER set to exactly "1" turns it off (tests,
// headless machines, the local network).
//
// The panel's address carries the session token, and a launcher's command line (and the browser's, which
// it starts) is readable by every local account. So the browser is handed the path of a forwarding page
// instead: a private file (created exclusively, 0600, in the data folder) that sends the browser on to the
// address, token included. The page is removed once the browser has had time to read it, and at the end
// at the latest; no child process receives the token in an argument or its environment.
//
// Contract: best effort; a page that cannot be written or a browser that does not open is not reported,
// since the console prints the same address. Thread-safety: a BrowserLaunch belongs to its creator; its
// own thread does the work.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"

namespace provider {

struct BrowserPolicy {
  std::chrono::milliseconds delay{300};     // after the console line, before the browser opens
  std::chrono::milliseconds keep{30'000};   // how long the forwarding page stays for the browser to read
};

// Opens a local page in the browser; the platform's launcher unless a test replaces it.
using PageOpener = std::function<void(const std::filesystem::path& page)>;

// The forwarding page's HTML for `url`.
std::string forwardingPage(const std::string& url);

class BrowserLaunch {
 public:
  BrowserLaunch(std::filesystem::path dataDir, std::string url, BrowserPolicy policy = {}, PageOpener opener = {});
  // Removes the page (if still there) at once. Waits for the thread unless the launcher itself has not
  // returned (an opener that waits for a browser in a terminal): the end of the program does not wait
  // for that.
  ~BrowserLaunch();
  BrowserLaunch(const BrowserLaunch&) = delete;
  BrowserLaunch& operator=(const BrowserLaunch&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  core::ContextAndCancel life_ = core::withCancel(core::Context::background());  // ends with the object
  std::jthread thread_;
};

}  // namespace provider
