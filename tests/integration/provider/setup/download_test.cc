/*
 * Exercises the one-shot download of a pinned artifact against the scripted local server, directly
 * or through the TLS relay. A file that already matches is kept; otherwise the body goes to a
 * temporary file beside the destination, which is replaced only once size and digest fit. Unlike
 * the stage download, nothing is resumed: a failure removes the temporary file and leaves the
 * previous destination as it was. The tests therefore check three things after a failure: the
 * message, the old file, and the absence of leftovers.
 */
#include "provider/setup/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/sha256.h"
#include "support/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/tls_relay.h"

namespace provider {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

namespace fs = std::filesystem;
using testsupport::FileScript;

class FetchArtifactTest : public ::testing::Test {
 protected:
  // The content is 3 * 262144 + 123 = 786555 bytes long. The initializers depend on the
  // declaration order of the members: the file server supplies the handler for http, and http
  // supplies the port for the relay.
  FetchArtifactTest() : content(testsupport::patternBytes(3 * 262144 + 123)), http(files.handler()), https(http.port()) {
    files.addFile("/file", content);
    policy = artifactTransfer();
    policy.trustedCA = https.caPem();
  }

  // The pin describes the fixture's content even when the URL serves something else, which is how
  // wrong bodies are provoked.
  Artifact pin(const std::string& url) const { return Artifact{url, core::sha256Hex(content), static_cast<int64_t>(content.size())}; }
  fs::path dest() const { return tmp.path() / "runtime.zip"; }

  core::Result<void> fetch(const std::string& url, std::vector<int64_t>* progress = nullptr) {
    return fetchArtifact(core::Context::background(), dest(), pin(url), [progress](int64_t n) {
      if (progress != nullptr) progress->push_back(n);
    }, policy);
  }

  // Temporary files are recognised by their "download-" prefix in the destination's own folder. If
  // that naming changed, this would return false whatever was left behind.
  bool partFilesLeft() const {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("download-")) return true;
    }
    return false;
  }

  std::string content;
  testsupport::TempDir tmp;
  testsupport::RangeFileServer files;
  testsupport::LoopbackServer http;
  testsupport::TlsRelay https;
  TransferPolicy policy;
};

// No progress is reported here, whereas the stage download reports the full size once in the same
// situation.
TEST_F(FetchArtifactTest, AnAlreadyVerifiedFileIsKeptWithoutAnyRequest) {
  writeFile(dest(), content);
  std::vector<int64_t> progress;
  ASSERT_TRUE(fetch(http.origin() + "/file", &progress).has_value());
  EXPECT_TRUE(files.requests().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(FetchArtifactTest, AFileWithTheRightSizeButAnotherDigestIsReplaced) {
  // The size is right and only the digest differs, so a check of the size alone would wrongly keep
  // this file.
  writeFile(dest(), testsupport::patternBytes(content.size(), 99));
  std::vector<int64_t> progress;
  auto result = fetch(https.origin() + "/file", &progress);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readFile(dest()), content);
  ASSERT_FALSE(progress.empty());
  // Reports may repeat a value but must not go back, and the last one is the full 786555.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), static_cast<int64_t>(content.size()));
  EXPECT_FALSE(partFilesLeft());
  if (testsupport::kFileModes) {
    // The finished file is readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

struct FailureCase {
  std::string label;
  FileScript script;
  std::string served;  // the content the server holds; empty: the pinned content
  std::string error;
};

TEST_F(FetchArtifactTest, AFailedDownloadLeavesTheOldFileAndNoTemporaryFile) {
  // The body that is one byte short ends normally at 786554 bytes, so it is the checksum that
  // fails; the one cut at 300000 breaks off and counts as interrupted. No range is requested here,
  // and a 206 is refused like any other unexpected status.
  const std::vector<FailureCase> cases = {
      {"one byte more", FileScript().withExtra("x"), "", "Download larger than expected"},
      {"one byte less", FileScript(), content.substr(0, content.size() - 1), "Download checksum mismatch. File discarded."},
      {"other bytes", FileScript(), testsupport::patternBytes(content.size(), 3), "Download checksum mismatch. File discarded."},
      {"partial content reply", FileScript().withStatus(206), "", "Download server returned HTTP 206"},
      {"not found", FileScript().withStatus(404), "", "Download server returned HTTP 404"},
      {"body cut short", FileScript().cutAt(300000), "", "Download interrupted. Retry installation."},
      // Silent for ten minutes after a first piece: the stall limit ends it, not the 45-minute cap.
      {"server falls silent", FileScript().paced(300000, std::chrono::minutes(10)), "",
       "Download interrupted. Retry installation."},
  };
  policy.stallLimit = std::chrono::milliseconds(300);  // the release's 60 s, scaled down
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The old file is 8 bytes long and cannot pass for the pinned one, so every case really goes
    // to the server.
    writeFile(dest(), "old file");
    // Adding the same path again gives each round its own body and script.
    files.addFile("/case", c.served.empty() ? content : c.served, c.script);
    auto result = fetch(https.origin() + "/case");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(readFile(dest()), "old file");
    EXPECT_FALSE(partFilesLeft());
  }
}

TEST_F(FetchArtifactTest, FollowsNineHttpsRedirectsButNotATenthOrOneToHttpOrWithUserInformation) {
  files.addRedirectChain("/nine/", 9, https.origin(), https.origin() + "/file");
  auto nine = fetch(https.origin() + "/nine/0");
  ASSERT_TRUE(nine.has_value()) << nine.error().message();
  EXPECT_EQ(readFile(dest()), content);
  // Nine redirects and the file itself make ten requests; they are counted at the file server
  // behind the relay.
  EXPECT_EQ(files.requests().size(), 10u);

  const std::string failed = "Download failed. Check your connection and retry.";
  // Without this the file just verified would satisfy the next fetch, and the tenth redirect would
  // not be tried.
  fs::remove(dest());
  files.addRedirectChain("/ten/", 10, https.origin(), https.origin() + "/file");
  auto ten = fetch(https.origin() + "/ten/0");
  ASSERT_FALSE(ten.has_value());
  EXPECT_EQ(ten.error().message(), failed);

  // The target is an address that can be fetched directly over loopback HTTP, so what is refused
  // is the step down from HTTPS.
  files.addRedirect("/to-http", http.origin() + "/file");
  // The same server under credentials that whoever sent the redirect chose: they must not travel on.
  files.addRedirect("/with-user",
                    "https://user:pw@127.0.0.1:" + https.origin().substr(https.origin().rfind(':') + 1) + "/file");
  for (const char* start : {"/to-http", "/with-user"}) {
    SCOPED_TRACE(start);
    auto refused = fetch(https.origin() + start);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), failed);
  }
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_FALSE(partFilesLeft());
}

TEST_F(FetchArtifactTest, AServerThatCannotBeReachedOrAnUntrustedCertificateFailsToSend) {
  const std::string failed = "Download failed. Check your connection and retry.";
  auto closed = fetch("http://127.0.0.1:9/file");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), failed);
  // With its authority removed from the policy, the relay's certificate no longer verifies. The
  // failure reads the same as an unreachable server, since in neither case does a reply arrive.
  policy.trustedCA.clear();
  auto untrusted = fetch(https.origin() + "/file");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().message(), failed);
}

TEST_F(FetchArtifactTest, CancellationStopsTheTransferAndDiscardsIt) {
  writeFile(dest(), "old file");
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The first progress report cancels the context, so the transfer has already begun when it
  // stops. That yields the interrupted message, while the later call, made with the context
  // already cancelled, yields the cancellation error itself.
  auto result = fetchArtifact(ctx, dest(), pin(http.origin() + "/file"), [&cancel](int64_t) { cancel(); }, policy);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Download interrupted. Retry installation.");
  EXPECT_EQ(readFile(dest()), "old file");
  EXPECT_FALSE(partFilesLeft());
  auto already = fetchArtifact(ctx, dest(), pin(http.origin() + "/file"), [](int64_t) {}, policy);
  ASSERT_FALSE(already.has_value());
  EXPECT_TRUE(already.error().is(core::canceled()));
}

TEST_F(FetchArtifactTest, AMalformedUrlIsRefusedBeforeAnyRequest) {
  auto result = fetch("not a url");
  ASSERT_FALSE(result.has_value());
  // The message must quote the malformed URL, so that the user can see which address was refused.
  EXPECT_NE(result.error().message().find("not a url"), std::string::npos);
  EXPECT_TRUE(files.requests().empty());
}

TEST(FileMatchesTest, RequiresTheExactSizeAndDigest) {
  testsupport::TempDir tmp;
  const std::string data = testsupport::patternBytes(5000);
  const fs::path file = tmp.path() / "f";
  writeFile(file, data);
  EXPECT_TRUE(fileMatches(file, core::sha256Hex(data), 5000));
  EXPECT_FALSE(fileMatches(file, core::sha256Hex(data), 4999));
  EXPECT_FALSE(fileMatches(file, core::sha256Hex(testsupport::patternBytes(5000, 1)), 5000));
  std::string upper = core::sha256Hex(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared as lowercase hex, so the same value in uppercase does not match.
  EXPECT_FALSE(fileMatches(file, upper, 5000));
  EXPECT_FALSE(fileMatches(tmp.path() / "missing", core::sha256Hex(data), 5000));
  // A folder is refused even when zero bytes are expected, so it cannot pass for an empty file.
  EXPECT_FALSE(fileMatches(tmp.path(), core::sha256Hex(""), 0));
}

}  // namespace
}  // namespace provider
