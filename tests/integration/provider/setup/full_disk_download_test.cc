// Downloads onto a disk that refuses data: what each kind of download reports, and what it keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/sha256.h"
#include "provider/setup/download.h"
#include "provider/modes/shared/stage_download.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

namespace fs = std::filesystem;
using testsupport::FileScript;
using testsupport::readFile;
using testsupport::writeFile;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Where the disk stops taking data: within the second read buffer of either download.
constexpr rlim_t kRoom = 300000;

class FullDiskDownload : public ::testing::Test {
 protected:
  FullDiskDownload() : content(testsupport::patternBytes(3 * 262144 + 123)), http(files.handler()) {
    files.addFile("/file", content);
  }

  Artifact pin() const {
    return Artifact{http.origin() + "/file", core::sha256Hex(content), static_cast<int64_t>(content.size())};
  }

  std::string content;
  testsupport::TempDir tmp;
  testsupport::RangeFileServer files;
  testsupport::LoopbackServer http;
};

TEST_F(FullDiskDownload, APinnedArtifactReportsTheWriteErrorAndLeavesNoTemporaryFile) {
  const fs::path dest = tmp.path() / "runtime.zip";
  writeFile(dest, "the earlier runtime");
  core::Result<void> result;
  {
    testsupport::FileSizeLimit full(kRoom);
    result = fetchArtifact(core::Context::background(), dest, pin(), [](int64_t) {});
  }
  ASSERT_FALSE(result);
  // The file system's own error, naming the temporary file it could not write.
  EXPECT_THAT(result.error().message(), StartsWith("write " + (tmp.path() / "download-").string()));
  EXPECT_THAT(result.error().message(), EndsWith(".part: " + std::string(std::strerror(EFBIG))));
  EXPECT_EQ(readFile(dest), "the earlier runtime");
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("download-")) << entry.path();
  }
}

struct ResumeCase {
  std::string label;
  std::optional<std::size_t> partialBefore;  // bytes of the pinned file already present; none: no partial file
  FileScript script;
};

TEST_F(FullDiskDownload, AStageKeepsWhatFitAndTheNextAttemptAsksForTheRest) {
  const fs::path dest = tmp.path() / "shared" / "stage-0.gguf";
  const fs::path partial = dest.string() + ".part";
  const std::vector<ResumeCase> cases = {
      {"fresh download", std::nullopt, FileScript()},
      {"resumed download", 1000, FileScript()},
      {"server restarting from zero", 1000, FileScript().ignoringRange()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest.parent_path());
    if (c.partialBefore) {
      fs::create_directories(dest.parent_path());
      writeFile(partial, content.substr(0, *c.partialBefore));
    }
    files.setScript("/file", c.script);
    files.clearRequests();
    core::Result<void> refused;
    {
      testsupport::FileSizeLimit full(kRoom);
      refused = fetchResidentArtifact(core::Context::background(), dest, pin());
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cannot save shared-model data. Check available disk space.");
    EXPECT_FALSE(fs::exists(dest));
    // Everything that fit is kept, and it is the start of the pinned file.
    ASSERT_EQ(readFile(partial), content.substr(0, kRoom));

    files.setScript("/file", FileScript());
    files.clearRequests();
    auto resumed = fetchResidentArtifact(core::Context::background(), dest, pin());
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(readFile(dest), content);
    EXPECT_FALSE(fs::exists(partial));
    auto requests = files.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kRoom) + "-");
  }
}

}  // namespace
}  // namespace provider
