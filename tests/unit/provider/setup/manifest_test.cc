#include "provider/setup/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/files.h"

namespace provider {
namespace {

const char* kManifest = R"({
  "runtime": {"url": "https://example.org/win.zip", "sha256": "w", "size": 1},
  "platformRuntimes": {"linux-x64": {"url": "https://example.org/linux.tar.gz", "sha256": "l", "size": 2}},
  "model": {"url": "https://example.org/m.gguf", "sha256": "m", "size": 3}
})";

TEST(ManifestTest, EachPlatformGetsItsOwnRuntimeAndNeverAnother) {
  auto windows = decodeInstallManifest(kManifest, "");
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ(windows->runtime.url, "https://example.org/win.zip");
  auto onLinux = decodeInstallManifest(kManifest, "linux-x64");
  ASSERT_TRUE(onLinux) << onLinux.error().message();
  EXPECT_EQ(onLinux->runtime.url, "https://example.org/linux.tar.gz");
  EXPECT_EQ(onLinux->runtime.size, 2);
  EXPECT_EQ(onLinux->model.url, "https://example.org/m.gguf");

  auto missing = decodeInstallManifest(kManifest, "linux-arm64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "manifest member \"platformRuntimes.linux-arm64\" is not a pinned artifact");
  EXPECT_FALSE(decodeInstallManifest(R"({"runtime": {"url": "u", "sha256": "s", "size": 1},
      "model": {"url": "u", "sha256": "s", "size": 1}})", "linux-x64"));
  EXPECT_FALSE(decodeInstallManifest(R"({"platformRuntimes": [], "model": {"url": "u", "sha256": "s", "size": 1}})", "linux-x64"));
}

// The release pins the Windows zip for the Windows build and the Linux Vulkan build for this one; the
// digests that were not computed yet are named placeholders.
TEST(ManifestTest, ReleaseManifestPinsTheLinuxVulkanBuild) {
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string text = testsupport::readFile(std::filesystem::path(source) / "release" / "manifest.json");
  auto windows = decodeInstallManifest(text, "");
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_TRUE(windows->runtime.url.ends_with("/b10107/llama-b10107-bin-win-vulkan-x64.zip"));
  auto onLinux = decodeInstallManifest(text, "linux-x64");
  ASSERT_TRUE(onLinux) << onLinux.error().message();
  EXPECT_TRUE(onLinux->runtime.url.ends_with("/b10107/llama-b10107-bin-ubuntu-vulkan-x64.tar.gz") ||
              onLinux->runtime.url.ends_with("/b10107/llama-b10107-bin-ubuntu-vulkan-x64.zip"));
  for (const auto* pin : {&windows->runtime, &onLinux->runtime}) {
    bool pinned = pin->sha256.size() == 64 && pin->sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
    EXPECT_TRUE(pinned || pin->sha256.starts_with("PLACEHOLDER")) << pin->sha256;
  }
  EXPECT_EQ(windows->model.sha256, onLinux->model.sha256);
}

}  // namespace
}  // namespace provider
