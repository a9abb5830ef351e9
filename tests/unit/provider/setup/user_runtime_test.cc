#include "provider/setup/user_runtime.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

TEST(LlamaVersionTest, AcceptsOnlyThePinnedRelease) {
  struct Case {
    std::string label, output;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"real output", "load_backend: loaded Vulkan backend\nversion: 10107 (c0bc8591e)\nbuilt with cc for x86_64-linux-gnu\n", true},
      {"longer commit hash", "version: 10107 (c0bc8591e4f2a1)\r\n", true},
      {"shorter commit hash", "version: 10107 (c0bc859)", true},
      {"other build", "version: 10106 (c0bc8591e)\n", false},
      {"other commit", "version: 10107 (deadbeef0)\n", false},
      {"too short a hash", "version: 10107 (c0bc8)\n", false},
      {"no version line", "error: unknown argument: --version\n", false},
      {"version in another line", "my version: 10107 (c0bc8591e)\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = checkLlamaVersion(c.output);
    EXPECT_EQ(v.has_value(), c.accepted) << (v ? *v : v.error().message());
    if (!v) {
      EXPECT_NE(v.error().message().find("this provider needs llama.cpp b10107 (c0bc8591e)"), std::string::npos);
    }
  }
  EXPECT_EQ(checkLlamaVersion("version: 10106 (abcdef012)\n").error().message(),
            "llama-server reports llama.cpp b10106 (abcdef012); this provider needs llama.cpp b10107 (c0bc8591e)");
}

}  // namespace
}  // namespace provider
