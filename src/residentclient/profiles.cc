/*
 * Turns the embedded manifest and settings into one checked release description, and checks a
 * stage assignment against it. pinned() builds the release on first use through parsePinnedRelease
 * and ends the process if that fails, so code that gets a release from it can rely on the checked
 * values. An assignment passes two steps: parseAssignment checks only JSON types, then
 * validateAssignment compares the values with the release and picks the stage's profile. Download
 * addresses are derived from the origin, and for stage files from the digest too; the manifest
 * must state the same ones.
 */
#include "residentclient/profiles.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/embedded.h"
#include "core/hex.h"
#include "core/json_reader.h"
#include "net/url.h"
#include "residentclient/config.h"
#include "residentclient/errors.h"

namespace residentclient {

namespace {

using json = nlohmann::json;

constexpr std::string_view kManifestError = "invalid embedded shared runtime manifest";
constexpr std::string_view kRuntimePath = "/ai/downloads/shared/windows-runtime";
constexpr std::string_view kWeightsPath = "/ai/shared/weights/";
constexpr std::string_view kStagePath = "/api/ai/shared";

// Used both to check the manifest's stage addresses and to build them later in StageProfile::url,
// so the two cannot drift apart.
std::string weightsURL(std::string_view origin, std::string_view sha256) {
  return std::string(origin) + std::string(kWeightsPath) + std::string(sha256) + ".gguf";
}

core::Error manifestError(const std::string& what) { return core::Error(std::string(kManifestError) + ": " + what); }

// Absent, non-integer and too large all give nullopt. A number written as 1.0 is a float to the
// JSON library and is refused too.
std::optional<int64_t> integerMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // The library converts without a range check: 9223372036854775808 would otherwise come back as a
  // negative number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<int64_t>();
}

std::optional<std::string> textMember(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A pinned download under `key`; its address must be the one `urlFor` derives from its digest.
core::Result<PinnedFile> fileMember(const json& o, const char* key,
                                    const std::function<std::string(const std::string& sha256)>& urlFor,
                                    int64_t maxSize) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_object()) return core::fail(manifestError(std::string("no \"") + key + "\""));
  auto url = textMember(*it, "url");
  auto sha = textMember(*it, "sha256");
  auto size = integerMember(*it, "size");
  // The digest is checked before urlFor puts it into an address.
  if (!sha || !core::isHex64(*sha)) return core::fail(manifestError(std::string("bad sha256 of ") + key));
  if (!size || *size < 1 || *size > maxSize) return core::fail(manifestError(std::string("bad size of ") + key));
  std::string want = urlFor(*sha);
  // An absent url compares unequal to any string, so past this line `url` holds a value.
  if (url != want) return core::fail(manifestError(std::string("the url of ") + key + " is not " + want));
  return PinnedFile{*url, *sha, *size};
}

}  // namespace

std::string StageProfile::filename() const { return "shared-" + SHA256 + ".gguf"; }

// Calls pinned(), so it must not be used while the release is still being built.
std::string StageProfile::url() const { return url(pinned().origin); }

std::string StageProfile::url(std::string_view origin) const { return weightsURL(origin, SHA256); }

core::Result<PinnedRelease> parsePinnedRelease(std::string_view manifest, std::string_view coordinatorOrigin) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and fails
  // the next check.
  json m = json::parse(manifest, nullptr, false);
  if (!m.is_object()) return core::fail(manifestError("not a JSON object"));
  PinnedRelease r;
  r.origin = std::string(coordinatorOrigin);
  // The download addresses are the origin followed by a path, so it must end in its authority.
  auto stage = net::webSocketUrl(r.origin, kStagePath);
  if (!stage || r.origin.ends_with('/')) return core::fail(manifestError("the coordinator origin has no shared-stage URL"));

  auto version = integerMember(m, "version");
  auto model = textMember(m, "model");
  auto modelSHA = textMember(m, "modelSHA256");
  auto width = integerMember(m, "width");
  auto totalLayers = integerMember(m, "totalLayers");
  auto coordinator = textMember(m, "coordinator");
  // Comparing the optional directly makes a missing version fail like a wrong one; the coordinator
  // check below works the same way.
  if (version != 1) return core::fail(manifestError("version is not 1"));
  if (!model || model->empty()) return core::fail(manifestError("no model"));
  if (!modelSHA || !core::isHex64(*modelSHA)) return core::fail(manifestError("bad modelSHA256"));
  if (!width || *width < 1 || *width > 8192) return core::fail(manifestError("bad width"));
  if (!totalLayers || *totalLayers < 1 || *totalLayers > 128) return core::fail(manifestError("bad totalLayers"));
  if (coordinator != *stage) return core::fail(manifestError("coordinator is not " + *stage));
  r.model = *model;
  r.modelSHA256 = *modelSHA;
  r.width = *width;
  r.totalLayers = *totalLayers;
  r.coordinator = *coordinator;

  // The runtime's address is fixed and does not depend on the digest, hence the ignored parameter.
  auto runtimeURL = [&](const std::string&) { return r.origin + std::string(kRuntimePath); };
  auto runtime = fileMember(m, "runtime", runtimeURL, std::numeric_limits<int64_t>::max());
  if (!runtime) return core::fail(runtime.error());
  r.runtime = std::move(*runtime);

  auto stages = m.find("stages");
  if (stages == m.end() || !stages->is_array() || stages->empty()) return core::fail(manifestError("no stages"));
  // The first layer not yet covered. Ends are exclusive: with 24 layers, stages 0 to 10 and 10 to
  // 24 move it from 0 to 10 to 24.
  int64_t layer = 0;
  for (std::size_t i = 0; i < stages->size(); ++i) {
    const json& s = (*stages)[i];
    std::string which = "stage " + std::to_string(i);
    if (!s.is_object()) return core::fail(manifestError(which + " is not an object"));
    StageProfile p;
    auto index = integerMember(s, "index");
    auto start = integerMember(s, "start");
    auto end = integerMember(s, "end");
    auto final = s.find("final");
    if (index != static_cast<int64_t>(i)) return core::fail(manifestError(which + " has another index"));
    // A gap, an overlap or a missing start all differ from `layer`. Since that test comes first,
    // *start is only read once it is known to hold a value.
    if (start != layer || !end || *end <= *start || *end > r.totalLayers) {
      return core::fail(manifestError(which + " does not continue the layers"));
    }
    bool last = i + 1 == stages->size();
    if (final == s.end() || !final->is_boolean() || final->get<bool>() != last) {
      return core::fail(manifestError(which + " must be final exactly when it is the last"));
    }
    if (last && *end != r.totalLayers) return core::fail(manifestError("the stages do not cover every layer"));
    // Built from r.origin and not through StageProfile::url(), which would call pinned() again
    // while its static is still being initialised.
    auto stageFileURL = [&](const std::string& sha) { return weightsURL(r.origin, sha); };
    auto artifact = fileMember(s, "artifact", stageFileURL, kMaxStageBytes);
    if (!artifact) return core::fail(artifact.error());
    p.Index = *index;
    p.Start = *start;
    p.End = *end;
    p.Final = last;
    // The checked address is not stored, since url() can rebuild it from this digest.
    p.SHA256 = artifact->sha256;
    p.Bytes = artifact->size;
    layer = *end;
    r.stages.push_back(std::move(p));
  }
  return r;
}

const PinnedRelease& pinned() {
  // The static is initialised once even when several threads arrive together; the others wait for
  // the result.
  static const PinnedRelease release = [] {
    auto manifest = core::embeddedFile("resident-manifest.json");
    auto settingsText = core::embeddedFile("settings.json");
    json settings = settingsText ? json::parse(*settingsText, nullptr, false) : json();
    auto origin = settings.is_object() ? textMember(settings, "coordinatorOrigin") : std::nullopt;
    // "missing" also covers settings that do not parse or have no text "coordinatorOrigin".
    auto r = manifest && origin ? parsePinnedRelease(*manifest, *origin)
                                : core::Result<PinnedRelease>(core::fail(manifestError("missing")));
    if (!r) {
      std::fprintf(stderr, "tessaryn-provider: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return release;
}

std::optional<StageProfile> pinnedStage(int64_t index) {
  const auto& stages = pinned().stages;
  // Checked before the cast, which would turn a negative index into a huge one.
  if (index < 0 || index >= static_cast<int64_t>(stages.size())) return std::nullopt;
  return stages[static_cast<std::size_t>(index)];
}

// A member that is absent or null leaves the field as Assignment initialises it; rejecting
// unsuitable values is left to validateAssignment.
core::Result<Assignment> parseAssignment(std::string_view text) {
  auto parsed = core::parseJSON(text);
  if (!parsed || !parsed->is_object()) return core::fail("the assignment is not a JSON object");
  const json& j = *parsed;
  Assignment a;
  auto readText = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto readInteger = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    // Presence is tested first because integerMember gives nullopt both for an absent member and
    // for a bad one, and only the latter is an error.
    if (it == j.end() || it->is_null()) return true;
    auto v = integerMember(j, key);
    if (!v) return false;
    out = *v;
    return true;
  };
  bool ok = readText("protocol", a.Protocol) && readText("model", a.Model) &&
            readText("modelSHA256", a.ModelSHA256) && readInteger("stage", a.Stage) &&
            readText("coordinator", a.Coordinator) && readInteger("context", a.Context) &&
            readInteger("slots", a.Slots) && readInteger("threads", a.Threads) &&
            readInteger("gpuLayers", a.GPULayers);
  if (!ok) return core::fail("the assignment has a member of the wrong type");
  return a;
}

// The stage index is looked up only after everything else matches, so an unsupported stage is
// reported only for an assignment that fits this release. With two stages, index 2 gives that
// error.
core::Result<StageProfile> validateAssignment(const Assignment& a) {
  const PinnedRelease& r = pinned();
  bool matches = a.Protocol == kPinnedProtocol && a.Model == r.model && a.ModelSHA256 == r.modelSHA256 &&
                 a.Coordinator == r.coordinator && a.Context == kPinnedContext && a.Slots == kPinnedSlots &&
                 a.Threads == kPinnedThreads && a.GPULayers == kPinnedGPULayers;
  if (!matches) return core::fail(sharedAssignmentMismatch());
  auto profile = pinnedStage(a.Stage);
  if (!profile) return core::fail(unsupportedSharedStage());
  return *profile;
}

}  // namespace residentclient
