#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/context.h"
#include "net/http_client.h"
#include "net/redirect.h"
#include "provider/coordinator/client.h"
#include "provider/setup/download.h"
#include "provider/modes/shared/stage_download.h"
#include "stall_lookup.h"
#include "support/temp_dir.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// While a host name is being looked up, the exchange must still end with its context: a stop, Ctrl+C or
// a time limit cannot wait for a resolver that takes its time.
class StalledLookupTest : public ::testing::Test {
 protected:
  StalledLookupTest() { stall_lookup::setStalled(true); }
  ~StalledLookupTest() override { stall_lookup::setStalled(false); }

  testsupport::TempDir tmp;
};

std::string stalledHost(const std::string& name) { return name + stall_lookup::kStallSuffix; }

struct LookupCase {
  std::string name;
  bool cancelled;  // the context is cancelled; otherwise its deadline passes
  std::function<bool(const core::Context&, const std::filesystem::path& dir)> call;  // true: it succeeded
};

std::vector<LookupCase> lookupCases() {
  const provider::Artifact pin{"https://" + stalledHost("downloads") + "/model.gguf", std::string(64, 'a'), 1000};
  return {
      {"an exchange reaching its deadline", false,
       [](const core::Context& ctx, const auto&) {
         ClientRequest req;
         req.url = "https://" + stalledHost("deadline") + "/";
         return perform(ctx, req).has_value();
       }},
      {"an exchange that is stopped", true,
       [](const core::Context& ctx, const auto&) {
         ClientRequest req;
         req.url = "https://" + stalledHost("stopped") + "/";
         return perform(ctx, req).has_value();
       }},
      {"a redirect hop", true,
       [](const core::Context& ctx, const auto&) {
         ClientRequest req;
         req.url = "https://" + stalledHost("hop") + "/";
         return performFollowing(ctx, req, [](int, const UrlParts&) { return true; }).has_value();
       }},
      {"a worker route call", true,
       [](const core::Context& ctx, const auto&) {
         return provider::api(ctx, "https://" + stalledHost("coordinator"), "t", "claim", nlohmann::json::object(), {})
             .has_value();
       }},
      {"a base artifact download", true,
       [pin](const core::Context& ctx, const std::filesystem::path& dir) {
         return provider::fetchArtifact(ctx, dir / "model.gguf", pin, [](int64_t) {}).has_value();
       }},
      {"a shared-model download", true,
       [pin](const core::Context& ctx, const std::filesystem::path& dir) {
         return provider::fetchResidentArtifact(ctx, dir / "stage.gguf", pin).has_value();
       }},
  };
}

TEST_F(StalledLookupTest, TheContextEndsTheExchangeDuringALookup) {
  const auto after = 300ms;
  // Far below the stall (5 s) that an exchange waiting for its lookup would take.
  const auto bound = 2s;
  for (const auto& c : lookupCases()) {
    SCOPED_TRACE(c.name);
    int begun = stall_lookup::lookupsBegun();
    auto [ctx, cancel] = c.cancelled ? core::withCancel(core::Context::background())
                                     : core::withTimeout(core::Context::background(), after);
    std::jthread stopper;
    if (c.cancelled) {
      // Cancelled once the lookup is under way (after half the bound at the latest), not after a fixed
      // time, which a slow build (ThreadSanitizer) on a busy machine may need just to reach the lookup.
      stopper = std::jthread([cancel = cancel, begun, reachLimit = bound / 2] {
        for (auto end = std::chrono::steady_clock::now() + reachLimit;
             stall_lookup::lookupsBegun() == begun && std::chrono::steady_clock::now() < end;) {
          std::this_thread::sleep_for(1ms);
        }
        cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    bool succeeded = c.call(ctx, tmp.path());
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(succeeded);
    EXPECT_GT(stall_lookup::lookupsBegun(), begun) << "the exchange reached its name lookup";
    EXPECT_LT(elapsed, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  }
}

}  // namespace
}  // namespace net
