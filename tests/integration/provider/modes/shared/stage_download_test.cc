/*
 * Exercises the resumable download of a pinned stage file against a scripted local server, reached
 * over plain HTTP or through a TLS relay. A test prepares the destination and its .part neighbour,
 * scripts the reply, runs the fetch, then checks the error text, the files on disk and the
 * requests the server recorded. Together the tests fix a sequence: the pin is checked, an existing
 * destination or partial file is judged, the missing bytes are requested, and a verified file
 * takes its final name. An interrupted transfer leaves the received prefix behind, so the next
 * attempt can continue from it.
 */
#include "provider/modes/shared/stage_download.h"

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

// The policy is a member so that a test can change it, for instance to shorten the stall limit,
// before fetch passes it on.
class ResidentDownloadTest : public ::testing::Test {
 protected:
  // The content is 2 * 262144 + 777 = 525065 bytes long; the offsets used below, such as 1000 and
  // 200000, must stay inside it. The relay is given the plain server's port, so both origins lead
  // to the same files and the same request log.
  ResidentDownloadTest() : content(testsupport::patternBytes(2 * 262144 + 777)), http(files.handler()), https(http.port()) {
    files.addFile("/stage.gguf", content);
    policy = residentTransfer();
    policy.trustedCA = https.caPem();
  }

  // Digest and size always describe the fixture's content, whatever the URL serves, so a scripted
  // reply that differs is measured against the true file.
  Artifact pin(const std::string& url) const { return Artifact{url, core::sha256Hex(content), static_cast<int64_t>(content.size())}; }
  // The "shared" folder does not exist at the start of a test: a fresh download has to create it,
  // and the pin test relies on its absence to show that nothing was written.
  fs::path dest() const { return tmp.path() / "shared" / "stage-0.gguf"; }
  fs::path partial() const { return tmp.path() / "shared" / "stage-0.gguf.part"; }
  void writePartial(const std::string& bytes) {
    fs::create_directories(partial().parent_path());
    writeFile(partial(), bytes);
  }

  // A path starting with "http" is used as a complete URL, which is how tests choose the HTTPS
  // origin; other paths are put behind the plain HTTP origin. Without a progress vector the
  // reports are dropped.
  core::Result<void> fetch(const std::string& path, std::vector<int64_t>* progress = nullptr,
                           const core::Context& ctx = core::Context::background()) {
    std::string url = path.starts_with("http") ? path : http.origin() + path;
    return fetchResidentArtifact(ctx, dest(), pin(url), [progress](int64_t n) {
      if (progress != nullptr) progress->push_back(n);
    }, policy);
  }

  // Members are built in declaration order, whatever the initializer list says. The file server
  // must precede http, which takes its handler, and http must precede the relay, which takes its
  // port; destruction then runs the other way, relay first.
  std::string content;
  testsupport::TempDir tmp;
  testsupport::RangeFileServer files;
  testsupport::LoopbackServer http;
  testsupport::TlsRelay https;
  TransferPolicy policy;
};

TEST_F(ResidentDownloadTest, AVerifiedDestinationReportsItsSizeWithoutARequest) {
  fs::create_directories(dest().parent_path());
  writeFile(dest(), content);
  std::vector<int64_t> progress;
  ASSERT_TRUE(fetch("/stage.gguf", &progress).has_value());
  // The braces build a vector with one element, 525065, so exactly one report is expected, not a
  // vector of that many entries.
  EXPECT_EQ(progress, std::vector<int64_t>{static_cast<int64_t>(content.size())});
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(ResidentDownloadTest, AFreshDownloadAsksForTheWholeFileUnencoded) {
  std::vector<int64_t> progress;
  auto result = fetch("/stage.gguf", &progress);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readFile(dest()), content);
  EXPECT_FALSE(fs::exists(partial()));
  auto requests = files.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].range.has_value());
  // Size and digest are pinned for the raw bytes, so a compressed body could match neither; the
  // request therefore asks for no encoding.
  EXPECT_EQ(requests[0].acceptEncoding, "identity");
  // At least two reports are needed because the first must be 0, before any byte has arrived, and
  // the last the full size.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), static_cast<int64_t>(content.size()));
  if (testsupport::kFileModes) {
    // The created folder is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(dest().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// Bytes 0 to 999 are on disk, so the first missing offset is 1000 and the range is left open at
// the end. Progress also starts at 1000, counting what was already held.
TEST_F(ResidentDownloadTest, APartialFileIsResumedWithTheExactRange) {
  writePartial(content.substr(0, 1000));
  std::vector<int64_t> progress;
  auto result = fetch("/stage.gguf", &progress);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readFile(dest()), content);
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].range, "bytes=1000-");
  EXPECT_EQ(progress.front(), 1000);
}

// The full body arrives although bytes from 1000 on were requested. Appending it would give 526065
// bytes, so the kept prefix has to be dropped and the file written from offset 0.
TEST_F(ResidentDownloadTest, AServerThatIgnoresTheRangeRestartsTheFile) {
  writePartial(content.substr(0, 1000));
  files.setScript("/stage.gguf", FileScript().ignoringRange());
  auto result = fetch("/stage.gguf");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readFile(dest()), content);
}

// A partial file of the full size leaves nothing to request, so its digest decides: a wrong one is
// deleted, a right one becomes the destination. The final check on the request log covers both
// attempts.
TEST_F(ResidentDownloadTest, ACompletePartialIsJudgedWithoutARequest) {
  writePartial(testsupport::patternBytes(content.size(), 5));
  auto wrong = fetch("/stage.gguf");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Shared-model checksum mismatch. Unverified data discarded.");
  EXPECT_FALSE(fs::exists(partial()));

  writePartial(content);
  ASSERT_TRUE(fetch("/stage.gguf").has_value());
  EXPECT_EQ(readFile(dest()), content);
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(ResidentDownloadTest, OnlyARegularPartialFileWithinThePinIsUsed) {
  // An ASSERT failing in here leaves only the lambda, so the test goes on to its next case; the
  // trace label tells which one failed.
  auto expectInvalid = [&](const char* label) {
    SCOPED_TRACE(label);
    auto result = fetch("/stage.gguf");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Invalid partial shared-model file");
    EXPECT_TRUE(files.requests().empty());
  };
  writePartial(content + "x");
  expectInvalid("longer than the pin");
  fs::remove(partial());
  fs::create_directory(partial());
  expectInvalid("a folder");
  if (testsupport::kSymbolicLinks) {
    fs::remove(partial());
    // The link's target is a correct 100-byte prefix, which would be resumable as a regular file,
    // so being a link is the sole ground for refusal. The target is read again afterwards to show
    // that nothing was written through the link.
    writeFile(tmp.path() / "elsewhere", content.substr(0, 100));
    fs::create_symlink(tmp.path() / "elsewhere", partial());
    expectInvalid("a link");
    EXPECT_EQ(readFile(tmp.path() / "elsewhere"), content.substr(0, 100));
  }
}

// One scripted reply to a request that resumes from a correct 1000-byte prefix.
struct ReplyCase {
  std::string label;
  FileScript script;
  std::string error;
  // Bytes the partial file holds afterwards; none: some prefix short of the whole file (the chunk that
  // overflowed is not written, and where chunks end is up to the transfer).
  std::optional<int64_t> partialAfter;
};

TEST_F(ResidentDownloadTest, RefusedRepliesKeepTheReceivedBytes) {
  const int64_t size = static_cast<int64_t>(content.size());
  // Replies refused for their headers leave the partial file at 1000 bytes, even the 200 that
  // would otherwise restart it, so headers must be judged before the file is touched. The rest of
  // the file is 525065 - 1000 = 524065 bytes, and a declared 524066 is already too long. cutAt
  // counts bytes of the reply, not file offsets: 1000 + 200000 = 201000 are kept. A cut against a
  // declared length counts as interrupted, while a chunked body that ends early is incomplete.
  const std::vector<ReplyCase> cases = {
      {"gzip even with 206", FileScript().withEncoding("gzip"), "Unexpected shared-model transfer encoding", 1000},
      {"another range", FileScript().withContentRange("bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)),
       "Shared-model resume range did not match the pinned file", 1000},
      {"a range of another size",
       FileScript().withContentRange("bytes 1000-" + std::to_string(size) + "/" + std::to_string(size + 1)),
       "Shared-model resume range did not match the pinned file", 1000},
      {"not found", FileScript().withStatus(404), "Shared-model download unavailable (HTTP 404). Retry later.", 1000},
      {"declared longer than the rest", FileScript().withLength(std::to_string(size - 1000 + 1)),
       "Shared-model download is larger than the pinned file", 1000},
      {"200 declared longer than the file", FileScript().ignoringRange().withLength(std::to_string(size + 1)),
       "Shared-model download is larger than the pinned file", 1000},
      {"more bytes than declared", FileScript().chunkedBody().withExtra("x"),
       "Shared-model download is larger than the pinned file", std::nullopt},
      {"body cut", FileScript().cutAt(200000), "Shared-model download interrupted. Start again to resume.", 201000},
      {"body ends early", FileScript().chunkedBody().cutAt(200000),
       "Shared-model download is incomplete. Start again to resume.", 201000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The prefix is written again for each case because the previous reply may have lengthened it.
    writePartial(content.substr(0, 1000));
    files.setScript("/stage.gguf", c.script);
    auto result = fetch("/stage.gguf");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    ASSERT_TRUE(fs::exists(partial()));
    const std::string kept = readFile(partial());
    if (c.partialAfter) {
      EXPECT_EQ(kept.size(), static_cast<std::size_t>(*c.partialAfter));
    } else {
      EXPECT_GE(kept.size(), 1000u);
      EXPECT_LT(kept.size(), content.size());
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of content.
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << "the partial file is not a prefix of the pinned file";
    EXPECT_FALSE(fs::exists(dest()));
  }
}

TEST_F(ResidentDownloadTest, CancellingKeepsWhatArrivedAndTheNextAttemptResumes) {
  // Pacing leaves time to cancel before the body ends. In steps of 65536 bytes, the fourth reaches
  // 262144, the first total past 200000, with about half the file still to come.
  files.setScript("/stage.gguf", FileScript().paced(65536, std::chrono::milliseconds(20)));
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  int64_t seen = 0;
  auto result = fetchResidentArtifact(ctx, dest(), pin(http.origin() + "/stage.gguf"), [&](int64_t n) {
    seen = n;
    if (n >= 200000) cancel();
  }, policy);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(core::canceled()));
  const std::string kept = readFile(partial());
  EXPECT_GE(kept.size(), 200000u);
  EXPECT_LT(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  // The log is cleared so that the single request counted below belongs to the second attempt,
  // whose range must start at the length found on disk.
  files.clearRequests();
  files.setScript("/stage.gguf", FileScript());
  ASSERT_TRUE(fetch("/stage.gguf").has_value());
  EXPECT_EQ(readFile(dest()), content);
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].range, "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(ResidentDownloadTest, AServerThatFallsSilentMidBodyFailsAtTheStallLimitAndTheNextAttemptResumes) {
  constexpr int64_t kBeforeSilence = 200000;
  policy.stallLimit = std::chrono::milliseconds(300);  // the release's 60 s, scaled down
  // The first 200000 bytes come at once and the next piece is ten minutes away, so only the stall
  // limit can end the wait within the time allowed below.
  files.setScript("/stage.gguf", FileScript().paced(kBeforeSilence, std::chrono::minutes(10)));
  auto started = core::Clock::now();
  auto result = fetch("/stage.gguf");
  auto took = core::Clock::now() - started;
  ASSERT_FALSE(result.has_value());
  // A stall must be distinguishable from the caller's own cancellation, although both keep the
  // partial file.
  EXPECT_FALSE(result.error().is(core::canceled())) << result.error().message();
  EXPECT_GE(took, policy.stallLimit);
  EXPECT_LT(took, policy.stallLimit + std::chrono::seconds(3)) << "a silent server must not hold the download";
  EXPECT_EQ(readFile(partial()), content.substr(0, kBeforeSilence)) << "what arrived is kept";

  files.clearRequests();
  files.setScript("/stage.gguf", FileScript());
  ASSERT_TRUE(fetch("/stage.gguf").has_value());
  EXPECT_EQ(readFile(dest()), content);
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].range, "bytes=" + std::to_string(kBeforeSilence) + "-");
}

TEST_F(ResidentDownloadTest, PinsAreCheckedBeforeAnythingTouchesTheDisk) {
  const std::string digest = core::sha256Hex(content);
  std::string upper = digest;
  // The cast is needed because std::toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const int64_t size = static_cast<int64_t>(content.size());
  const std::vector<std::pair<std::string, Artifact>> cases = {
      {"query", {http.origin() + "/stage.gguf?x=1", digest, size}},
      {"fragment", {http.origin() + "/stage.gguf#x", digest, size}},
      {"user information", {"https://user:pw@127.0.0.1/stage.gguf", digest, size}},
      {"http to another host", {"http://example.com/stage.gguf", digest, size}},
      {"http to localhost", {"http://localhost:9/stage.gguf", digest, size}},
      {"http to another loopback-range address", {"http://127.0.0.2:9/stage.gguf", digest, size}},
      {"ftp", {"ftp://127.0.0.1/stage.gguf", digest, size}},
      {"not a URL", {"stage.gguf", digest, size}},
      {"uppercase digest", {http.origin() + "/stage.gguf", upper, size}},
      {"short digest", {http.origin() + "/stage.gguf", digest.substr(1), size}},
      {"size 0", {http.origin() + "/stage.gguf", digest, 0}},
      {"size over 64 GiB", {http.origin() + "/stage.gguf", digest, kResidentSizeLimit + 1}},
  };
  for (const auto& [label, bad] : cases) {
    SCOPED_TRACE(label);
    auto result = fetchResidentArtifact(core::Context::background(), dest(), bad, {}, policy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Invalid pinned shared-model artifact");
  }
  // This has to be checked before the IPv6 attempt below, whose pin is accepted and which may
  // therefore create the folder.
  EXPECT_FALSE(fs::exists(dest().parent_path()));
  EXPECT_TRUE(files.requests().empty());
  // Loopback http is allowed, by address only.
  auto ipv6 = fetchResidentArtifact(core::Context::background(), dest(), {"http://[::1]:9/x", digest, size}, {}, policy);
  ASSERT_FALSE(ipv6.has_value());
  // The attempt still fails, but with a different message, which shows that the bracketed IPv6
  // loopback address got past the pin check.
  EXPECT_NE(ipv6.error().message(), "Invalid pinned shared-model artifact");
}

TEST_F(ResidentDownloadTest, RedirectsGoOnlyToHttpsWithoutUserInformationAndAtMostFive) {
  // The chain starts on plain loopback HTTP and continues over HTTPS; five redirects are the most
  // that still succeed.
  files.addRedirectChain("/five/", 5, https.origin(), https.origin() + "/stage.gguf");
  auto five = fetch(http.origin() + "/five/0");
  ASSERT_TRUE(five.has_value()) << five.error().message();
  EXPECT_EQ(readFile(dest()), content);

  const std::string refused = "Shared-model download interrupted. Start again to resume the pinned file.";
  // A verified destination would be accepted without a request, and the refusals below would never
  // be reached.
  fs::remove(dest());
  files.addRedirectChain("/six/", 6, https.origin(), https.origin() + "/stage.gguf");
  files.addRedirect("/to-http", http.origin() + "/stage.gguf");
  // rfind finds the colon before the port rather than the one after the scheme, so the address
  // differs from the relay's own origin only by the added user name.
  files.addRedirect("/with-user", "https://user@127.0.0.1:" + https.origin().substr(https.origin().rfind(':') + 1) +
                                      "/stage.gguf");
  for (const char* start : {"/six/0", "/to-http", "/with-user"}) {
    SCOPED_TRACE(start);
    auto result = fetch(https.origin() + start);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), refused);
  }
  EXPECT_FALSE(fs::exists(dest()));
}

// The obstacle is reported after the transfer, so the complete content stays in the partial file
// and need not be downloaded again once the folder is gone.
TEST_F(ResidentDownloadTest, ADestinationThatIsNotAFileIsNotReplaced) {
  fs::create_directories(dest());
  auto result = fetch("/stage.gguf");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Unexpected shared-model cache destination");
  EXPECT_TRUE(fs::is_directory(dest()));
  EXPECT_EQ(readFile(partial()), content);
}

// Size, digest and file type must all fit. The link points to the very file accepted above and is
// still refused.
TEST(ResidentFileMatchesTest, AcceptsOnlyTheRegularPinnedFile) {
  testsupport::TempDir tmp;
  const std::string data = testsupport::patternBytes(3000);
  const fs::path file = tmp.path() / "f";
  writeFile(file, data);
  const auto bg = core::Context::background();
  EXPECT_TRUE(residentFileMatches(bg, file, core::sha256Hex(data), 3000));
  EXPECT_FALSE(residentFileMatches(bg, file, core::sha256Hex(data), 2999));
  EXPECT_FALSE(residentFileMatches(bg, file, core::sha256Hex(testsupport::patternBytes(3000, 1)), 3000));
  if (testsupport::kSymbolicLinks) {
    fs::create_symlink(file, tmp.path() / "link");
    EXPECT_FALSE(residentFileMatches(bg, tmp.path() / "link", core::sha256Hex(data), 3000));
  }
  auto [cancelled, cancel] = core::withCancel(bg);
  cancel();
  // A cancelled check also answers false, so false does not prove that the file is wrong.
  EXPECT_FALSE(residentFileMatches(cancelled, file, core::sha256Hex(data), 3000));
}

}  // namespace
}  // namespace provider
