// scripts/pin-release.sh against a loopback file server, on a copy of a release folder: it fills in
// placeholder pins, verifies real ones, and writes no pin for an error page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/process_util.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readFile;
using testsupport::writeFile;

struct PinRun {
  int code = -1;
  std::string output;
};

PinRun pinRelease(const fs::path& folder, const std::vector<std::string>& extra = {}) {
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  platform::ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {(fs::path(source ? source : ".") / "scripts" / "pin-release.sh").string()};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.push_back(folder.string());
  // The system's own python3 and curl, as on a maintainer's Debian machine (install-deps.sh brings both).
  spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + folder.parent_path().string()};
  spec.out = platform::Stdio::pipe;
  spec.errToOut = true;
  auto proc = platform::startProcess(spec);
  EXPECT_TRUE(proc) << proc.error().message();
  PinRun r;
  r.output = testsupport::readAll((*proc)->takeStdout());
  r.code = (*proc)->wait().code;
  return r;
}

class PinReleaseTest : public ::testing::Test {
 protected:
  PinReleaseTest() : http(files.handler()) {
    files.addFile("/runtime.tar.gz", runtime);
    files.addFile("/model.gguf", model);
    files.addFile("/windows.zip", "PK\x03\x04 windows runtime");
    files.addFile("/gone.zip", "PK\x03\x04 deleted", testsupport::FileScript().withStatus(404));
    files.addFile("/login.tar.gz", "\n  <!DOCTYPE html><html><body>Sign in</body></html>");
    // A copy of the tests' release folder with its addresses pointed at the loopback server.
    const char* source = std::getenv("TESSARYN_SOURCE_DIR");
    fs::copy(fs::path(source) / "tests" / "release", folder());
    // The shared-model pins name the coordinator's own downloads, which no loopback server here offers.
    fs::remove(folder() / "resident-manifest.json");
    json m = json::parse(readFile(folder() / "manifest.json"));
    m["runtime"]["url"] = http.origin() + "/windows.zip";
    m["platformRuntimes"]["linux-x64"]["url"] = http.origin() + "/runtime.tar.gz";
    m["platformRuntimes"]["linux-arm64"]["url"] = http.origin() + "/login.tar.gz";
    m["model"] = {{"url", http.origin() + "/model.gguf"}, {"sha256", core::sha256Hex(model)}, {"size", model.size()}};
    writeFile(folder() / "manifest.json", m.dump(2) + "\n");
  }

  fs::path folder() const { return tmp.path() / "release"; }
  json manifest() const { return json::parse(readFile(folder() / "manifest.json")); }

  std::string runtime = std::string(300000, 'r') + "tail";
  std::string model = "GGUF" + std::string(70000, 'm');
  testsupport::TempDir tmp;
  testsupport::RangeFileServer files;
  testsupport::LoopbackServer http;
};

TEST_F(PinReleaseTest, FillsPlaceholdersVerifiesRealPinsAndRefusesErrorPages) {
  const std::string catalogBefore = readFile(folder() / "catalog.json");
  PinRun run = pinRelease(folder());
  EXPECT_EQ(run.code, 1) << run.output;  // one URL gave an error page

  json m = manifest();
  EXPECT_EQ(m["platformRuntimes"]["linux-x64"]["sha256"], core::sha256Hex(runtime));
  EXPECT_EQ(m["platformRuntimes"]["linux-x64"]["size"], runtime.size());
  EXPECT_EQ(m["runtime"]["sha256"], core::sha256Hex(std::string("PK\x03\x04 windows runtime")));
  // The login page got no pin: its placeholder stays, so a download still fails verification.
  EXPECT_EQ(m["platformRuntimes"]["linux-arm64"]["sha256"], "PLACEHOLDER-linux-runtime-sha256-tests-pin-their-own-archive");
  EXPECT_NE(run.output.find("HTML page"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("VERIFIED manifest.json: " + http.origin() + "/model.gguf"), std::string::npos) << run.output;
  EXPECT_EQ(readFile(folder() / "catalog.json"), catalogBefore) << "files without downloads stay as they are";

  // A URL that now answers 404 keeps its placeholder too, and a real pin that no longer matches is reported
  // and left alone unless --update is given.
  m["runtime"] = {{"url", http.origin() + "/gone.zip"}, {"sha256", "PLACEHOLDER-gone"}, {"size", 1}};
  m["platformRuntimes"]["linux-arm64"]["url"] = http.origin() + "/runtime.tar.gz";
  m["model"]["size"] = model.size() + 1;
  writeFile(folder() / "manifest.json", m.dump(2) + "\n");
  run = pinRelease(folder());
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("HTTP 404"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("MISMATCH"), std::string::npos) << run.output;
  m = manifest();
  EXPECT_EQ(m["runtime"]["sha256"], "PLACEHOLDER-gone");
  EXPECT_EQ(m["model"]["size"], model.size() + 1);
  EXPECT_EQ(m["platformRuntimes"]["linux-arm64"]["sha256"], core::sha256Hex(runtime));

  m["runtime"]["url"] = http.origin() + "/windows.zip";
  writeFile(folder() / "manifest.json", m.dump(2) + "\n");
  run = pinRelease(folder(), {"--update"});
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(manifest()["model"]["size"], model.size());

  run = pinRelease(folder());
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output.find("PINNED"), std::string::npos) << "a pinned folder is only verified: " << run.output;
}

}  // namespace
