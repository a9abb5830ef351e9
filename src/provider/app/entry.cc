#include "provider/app/entry.h"
#include "provider/status/phases.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "net/http_server.h"
#include "core/path_text.h"
#include "core/resume.h"
#include "platform/console.h"
#include "platform/containment.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "platform/signals.h"
#include "provider/app/app.h"
#include "provider/app/browser.h"
#include "provider/app/control_api.h"
#include "provider/app/data_folder_lock.h"
#include "provider/coordinator/identity.h"
#include "provider/gpu/devices.h"
#include "provider/app/options.h"
#include "provider/gpu/patterns.h"
#include "provider/app/release.h"
#include "provider/coordinator/token.h"
#include "provider/gpu/tools.h"
#include "provider/modes/shared/start.h"
#include "provider/setup/leftovers.h"
#include "provider/setup/user_runtime.h"

namespace provider {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "tessaryn-provider: %s\n", message.c_str());
  std::exit(1);
}

constexpr auto kShutdownBound = std::chrono::seconds(20);

}  // namespace

int runProvider(const std::vector<std::string>& args) {
  auto opts = parseOptions(args, platform::environmentVariable(kLlamaDirVariable));
  if (!opts) {
    std::fprintf(stderr, "tessaryn-provider: %s\n\n%s", opts.error().message().c_str(), usageText().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (opts->version) {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }

  // Malformed release data is a fault of the build: stop before anything starts.
  compilePatterns();
  settings();
  loadSharedRelease();
  platform::ignoreBrokenPipes();
  platform::catchInterrupts();
  platform::useUTF8Console();

  auto closeJob = platform::protectChildren();
  if (!closeJob) {
    std::printf("Cannot initialize process cleanup: %s\n", closeJob.error().message().c_str());
    std::fflush(stdout);
    return 0;
  }

  // A wake from sleep makes the links and the supervision loops check at once rather than wait out
  // timers that ran before the sleep. Without the notice they still notice a dead link within its bound.
  auto resumeNotice = platform::ResumeNotifications::subscribe([] { core::resumes().announce(); });
  if (!resumeNotice) {
    std::printf("No notice of wakes from sleep (%s); dead links are still noticed within 35 s.\n",
                resumeNotice.error().message().c_str());
  }

  auto cache = platform::userCacheDir();
  if (!cache) fatal(cache.error().message());
  auto dir = *cache / "Tessaryn" / "Provider-v0.2";
  if (auto made = platform::createPrivateDirs(dir); !made) fatal(made.error().message());
  // Held until the process ends: a second provider of this account would share every file with this one.
  auto dataLock = lockDataFolder(dir);
  if (!dataLock) fatal(dataLock.error().message());
  // Only now, with no other provider working in the folder, is what an earlier run left behind stale.
  removeLeftovers(dir);

  // The user's own llama.cpp is checked before anything listens: a refused folder is a start-up error
  // the user must see, not a panel that later fails.
  std::filesystem::path userRuntime;
  if (!opts->llamaDir.empty()) {
    auto verified = verifyUserRuntime(core::Context::background(), opts->llamaDir);
    if (!verified) {
      std::fprintf(stderr, "tessaryn-provider: %s\n", verified.error().message().c_str());
      return 1;
    }
    userRuntime = *verified;
  }

  auto server = net::HttpServer::listen("127.0.0.1", opts->port.value_or(0));
  if (!server) fatal(server.error().message());

  std::string session = randomToken();
  App a(dir, session, (*server)->address());
  a.setUserRuntime(userRuntime);
  a.withState([&](State& s) {
    s.Phase = kPhaseStopped;
    s.Detail = kWelcomeDetail;
    s.Installed = userRuntime.empty() ? runtimeInstalled(dir) : true;
    s.UserRuntime = core::utf8Of(userRuntime);
  });
  auto saved = loadIdentity(dir);
  a.withState([&](State& s) {
    if (!saved) {
      s.Phase = kPhaseError;
      s.Detail = saved.error().message();
    } else if (*saved) {
      s.Payout = (*saved)->payout;
    }
  });

  const net::ServerLimits limits = controlPanelLimits();

  std::string url = "http://" + a.host() + "/#" + session;
  std::printf(
      "Tessaryn Provider v0.8.0 — shared-model GPU compute\nKeep this window open. Close it or press Ctrl+C to stop "
      "the provider.\nPrivate local control panel: %s\n",
      url.c_str());
  if (!userRuntime.empty()) {
    std::printf("Using your own llama.cpp runtime (%s) in %s instead of the pinned download.\n", kLlamaRelease,
                core::utf8Of(userRuntime).c_str());
  }
  std::fflush(stdout);

  auto browser = std::make_unique<BrowserLaunch>(dir, url);

  net::HttpServer* srv = server->get();
  std::jthread shutdown([&a, srv] {
    platform::waitInterrupt();
    a.stop();
    if (auto done = a.done()) done->waitFor(kShutdownBound);
    srv->close();
  });

  auto served = servePanel(*srv, a, limits);
  if (!served) std::printf("%s\n", served.error().message().c_str());

  browser.reset();  // the forwarding page goes before the program does
  (*closeJob)();
  std::fflush(stdout);
  // Like any process end, this abandons an operation that ignored Stop; its children died with the job.
  std::_Exit(0);
}

}  // namespace provider
