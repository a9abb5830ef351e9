/*
 * Tests the pinned release: the data that names model, runtime and stages, and the assignments
 * accepted against it. parseAssignment reads a coordinator's JSON, validateAssignment compares the
 * result with the pinned values and yields a stage profile, and pinnedStage gives that profile by
 * index. parsePinnedRelease builds the release from a manifest and the coordinator origin. It is
 * run on the manifests in the source tree as well as on one assembled here and then broken in one
 * place at a time.
 */
#include "residentclient/profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "residentclient/errors.h"

namespace residentclient {
namespace {

// An assignment that agrees with the release, apart from the stage number, which the caller
// chooses. The braces fill the members in declaration order, so the trailing 512, 2, 2, 999 are
// context, slots, threads and GPU layers.
Assignment pinnedAssignment(int64_t stage) {
  return Assignment{"resident-blocks-v1", pinned().model, pinned().modelSHA256, stage, pinned().coordinator,
                    512, 2, 2, 999};
}

TEST(ResidentValidateAssignment, OnlyThePinnedReleaseIsAccepted) {
  // Pointers are used so that a table row can hold nullptr for "accepted".
  const core::Error* mismatch = &sharedAssignmentMismatch();
  const core::Error* unsupported = &unsupportedSharedStage();
  struct assignmentCase {
    const char* name;
    std::function<void(Assignment&)> change;
    const core::Error* expected;
  };
  // Two kinds of refusal are kept apart: a value that differs from the release is a mismatch,
  // while a stage outside 0 and 1 is unsupported. The last row breaks both rules and expects the
  // mismatch, which fixes the order of the checks. Values must be equal, not merely sufficient, so
  // a context of 1024 fails against 512.
  const assignmentCase cases[] = {
      {"stage 0", [](Assignment&) {}, nullptr},
      {"stage 1", [](Assignment& a) { a.Stage = 1; }, nullptr},
      {"stage 2", [](Assignment& a) { a.Stage = 2; }, unsupported},
      {"stage -1", [](Assignment& a) { a.Stage = -1; }, unsupported},
      {"context 1024", [](Assignment& a) { a.Context = 1024; }, mismatch},
      {"slots 1", [](Assignment& a) { a.Slots = 1; }, mismatch},
      {"threads 4", [](Assignment& a) { a.Threads = 4; }, mismatch},
      {"gpu layers 998", [](Assignment& a) { a.GPULayers = 998; }, mismatch},
      {"another protocol", [](Assignment& a) { a.Protocol = "resident-blocks-v2"; }, mismatch},
      {"another model", [](Assignment& a) { a.Model = "tessaryn-shared-qwen3-8b"; }, mismatch},
      {"another model digest", [](Assignment& a) { a.ModelSHA256 = std::string(64, 'e'); }, mismatch},
      {"coordinator with a trailing /", [](Assignment& a) { a.Coordinator += "/"; }, mismatch},
      {"mismatch before stage", [](Assignment& a) { a.Stage = 7; a.Context = 1024; }, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assignment a = pinnedAssignment(0);
    c.change(a);
    auto profile = validateAssignment(a);
    if (c.expected == nullptr) {
      ASSERT_TRUE(profile) << profile.error().message();
      // The profile must be the one from the pinned table for the stage asked for; a.Stage is read
      // after the row's change.
      EXPECT_EQ(*profile, *pinnedStage(a.Stage));
    } else {
      ASSERT_FALSE(profile);
      EXPECT_TRUE(profile.error().is(*c.expected)) << profile.error().message();
    }
  }
}

TEST(ResidentPinnedStage, TableAndNames) {
  auto first = pinnedStage(0), last = pinnedStage(1);
  // The dereferences below need both, so the test stops here if either is missing.
  ASSERT_TRUE(first && last);
  EXPECT_FALSE(pinnedStage(2));
  EXPECT_FALSE(pinnedStage(-1));
  EXPECT_EQ(first->Start, 0);
  EXPECT_EQ(first->End, 48);
  EXPECT_FALSE(first->Final);
  // The second stage begins where the first ends, so layers 0 to 64 are covered without gap or
  // overlap.
  EXPECT_EQ(last->Start, 48);
  EXPECT_EQ(last->End, 64);
  EXPECT_TRUE(last->Final);
  // File name and address are both derived from the stage's digest, so a different weight file
  // gets a different name and cannot be mistaken for the old one.
  EXPECT_EQ(first->filename(), "shared-" + first->SHA256 + ".gguf");
  EXPECT_EQ(last->url(), pinned().origin + "/ai/shared/weights/" + last->SHA256 + ".gguf");
}

// Reads a file below TESSARYN_SOURCE_DIR, or below the working directory when the variable is
// unset. A file that cannot be opened gives an empty text, which the JSON parser then rejects with
// an exception.
std::string readSource(const std::string& relative) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both release-data folders must hold a manifest that agrees with their coordinator origin, so that
// the program never stops on its own embedded data.
TEST(ResidentPinnedRelease, ReleaseDataFoldersAreConsistent) {
  for (std::string folder : {"release", "tests/release"}) {
    SCOPED_TRACE(folder);
    auto settings = nlohmann::json::parse(readSource(folder + "/settings.json"));
    // The origin comes from the settings beside the manifest, not from the values compiled into
    // the test, so each folder is judged on its own pair of files.
    auto release = parsePinnedRelease(readSource(folder + "/resident-manifest.json"),
                                      settings["coordinatorOrigin"].get<std::string>());
    ASSERT_TRUE(release) << release.error().message();
    EXPECT_EQ(release->model, "tessaryn-shared-qwen3-32b");
    EXPECT_EQ(release->width, 5120);
    EXPECT_EQ(release->stages.size(), 2u);
  }
  auto settings = nlohmann::json::parse(readSource("release/settings.json"));
  auto release = parsePinnedRelease(readSource("release/resident-manifest.json"), settings["coordinatorOrigin"].get<std::string>());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->coordinator, "wss://coordinator.tessaryn.network/api/ai/shared");
  EXPECT_EQ(release->runtime.size, 47762944);
  // Both stage sizes are larger than a 32-bit integer can hold (4,294,967,295 at most), so reading
  // them also shows that sizes are kept in a wider type.
  EXPECT_EQ(release->stages[0].Bytes, 14986596032);
  EXPECT_EQ(release->stages[1].Bytes, 5857213760);
}

TEST(ResidentPinnedRelease, InconsistentManifestsAreRefused) {
  const std::string origin = "https://coordinator.example";
  const std::string sha0(64, '1'), sha1(64, '2');
  // Builds a new valid document on each call, so a case can change its copy freely. The digests
  // sha0 and sha1 appear both in the stage addresses and in the sha256 fields, which have to
  // agree.
  auto manifest = [&] {
    return nlohmann::json{
        {"version", 1},
        {"model", "tessaryn-shared-qwen3-32b"},
        {"modelSHA256", std::string(64, 'a')},
        {"width", 5120},
        {"totalLayers", 64},
        {"coordinator", "wss://coordinator.example/api/ai/shared"},
        {"runtime", {{"url", origin + "/ai/downloads/shared/windows-runtime"}, {"sha256", std::string(64, 'b')}, {"size", 10}}},
        {"stages",
         {{{"index", 0}, {"start", 0}, {"end", 48}, {"final", false},
           {"artifact", {{"url", origin + "/ai/shared/weights/" + sha0 + ".gguf"}, {"sha256", sha0}, {"size", 5}}}},
          {{"index", 1}, {"start", 48}, {"end", 64}, {"final", true},
           {"artifact", {{"url", origin + "/ai/shared/weights/" + sha1 + ".gguf"}, {"sha256", sha1}, {"size", 6}}}}}}};
  };
  // The untouched manifest has to pass first; otherwise the refusals below could come from a
  // mistake in the template and would prove nothing.
  ASSERT_TRUE(parsePinnedRelease(manifest().dump(), origin));
  EXPECT_FALSE(parsePinnedRelease(manifest().dump(), "http://127.0.0.1:9")) << "every address follows the origin";

  struct manifestCase {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each row breaks one rule. The changed stage digest no longer fits the address, which still
  // names the old one. A start of 47 does not meet the previous end of 48, and an end of 63 falls
  // short of the 64 total layers.
  const manifestCase cases[] = {
      {"coordinator on another host", [](nlohmann::json& m) { m["coordinator"] = "wss://other.example/api/ai/shared"; }},
      {"coordinator with ws", [](nlohmann::json& m) { m["coordinator"] = "ws://coordinator.example/api/ai/shared"; }},
      {"version 2", [](nlohmann::json& m) { m["version"] = 2; }},
      {"model digest in capitals", [](nlohmann::json& m) { m["modelSHA256"] = std::string(64, 'A'); }},
      {"runtime elsewhere", [](nlohmann::json& m) { m["runtime"]["url"] = "https://cdn.example/runtime"; }},
      {"stage file of another digest", [](nlohmann::json& m) { m["stages"][0]["artifact"]["sha256"] = std::string(64, '3'); }},
      {"gap between stages", [](nlohmann::json& m) { m["stages"][1]["start"] = 47; }},
      {"first stage final", [](nlohmann::json& m) { m["stages"][0]["final"] = true; }},
      {"last stage short", [](nlohmann::json& m) { m["stages"][1]["end"] = 63; }},
      {"stage size 0", [](nlohmann::json& m) { m["stages"][1]["artifact"]["size"] = 0; }},
      {"no stages", [](nlohmann::json& m) { m["stages"] = nlohmann::json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest();
    c.change(m);
    auto r = parsePinnedRelease(m.dump(), origin);
    ASSERT_FALSE(r);
    // Just the beginning is compared, which leaves room for a detail after the common text.
    EXPECT_TRUE(r.error().message().starts_with("invalid embedded shared runtime manifest")) << r.error().message();
  }
  EXPECT_FALSE(parsePinnedRelease(manifest().dump(), "http://coordinator.example")) << "plain http off loopback";
}

TEST(ResidentParseAssignment, ReadsTheCoordinatorsObject) {
  // The unknown member "extra" is ignored, so a coordinator may send more than is read here.
  auto a = parseAssignment(R"({"protocol":"resident-blocks-v1","model":"m","modelSHA256":"d","stage":1,
      "coordinator":"wss://c/api/ai/shared","context":512,"slots":2,"threads":2,"gpuLayers":999,"extra":true})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Assignment{"resident-blocks-v1", "m", "d", 1, "wss://c/api/ai/shared", 512, 2, 2, 999}));

  // A null and an absent member are treated alike: the field keeps its zero or empty value.
  // Rejecting such an assignment is left to a later comparison with the release.
  auto partial = parseAssignment(R"({"stage":null,"model":"m"})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (Assignment{"", "m", "", 0, "", 0, 0, 0, 0}));

  // A whole value is not enough: 1.0 is refused because of how it is written, and "1" because it
  // is text.
  EXPECT_FALSE(parseAssignment(R"({"stage":1.0})"));
  EXPECT_FALSE(parseAssignment(R"({"stage":"1"})"));
  EXPECT_FALSE(parseAssignment(R"({"model":5})"));
  EXPECT_FALSE(parseAssignment(R"([1])"));
  using namespace std::string_literals;
  // The s suffix keeps the NUL and the bytes after it in the string. Without it the text would end
  // at the NUL and be a valid object.
  EXPECT_FALSE(parseAssignment("{\"model\":\"m\"}\0{}"s)) << "a NUL does not end the object";

  // In a raw string the escape reaches the parser as written. The surrogate is replaced rather
  // than refused, and the three bytes expected below are U+FFFD in UTF-8.
  auto broken = parseAssignment(R"({"model":"m\ud800"})");
  ASSERT_TRUE(broken) << "an escaped lone surrogate is read as U+FFFD";
  EXPECT_EQ(broken->Model, "m\xEF\xBF\xBD");
}

}  // namespace
}  // namespace residentclient
