/*
 * Turns the manifest's JSON into an InstallManifest, checking every member's presence and type
 * before reading it, so malformed input becomes an error result. manifest() does this once for the
 * embedded text and keeps the result for the life of the process.
 */
#include "provider/setup/manifest.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/embedded.h"

namespace provider {

namespace {

// `member` is the key looked up in `j`, while `label` is its full path for the error text, such as
// "platformRuntimes.linux-x64".
core::Result<Artifact> decodeArtifact(const nlohmann::json& j, const std::string& member, const std::string& label) {
  auto bad = [&label] { return core::fail("manifest member \"" + label + "\" is not a pinned artifact"); };
  if (!j.is_object() || !j.contains(member)) return bad();
  const auto& a = j.at(member);
  if (!a.is_object() || !a.contains("url") || !a.contains("sha256") || !a.contains("size")) return bad();
  if (!a["url"].is_string() || !a["sha256"].is_string() || !a["size"].is_number_integer()) return bad();
  return Artifact{a["url"].get<std::string>(), a["sha256"].get<std::string>(), a["size"].get<int64_t>()};
}

}  // namespace

core::Result<InstallManifest> decodeInstallManifest(std::string_view json, std::string_view platform) {
  // With exceptions turned off, a syntax error yields a discarded value, which is not an object
  // and so fails the next test.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return core::fail("manifest is not a JSON object");
  // A missing "platformRuntimes" becomes a JSON null, which decodeArtifact refuses like an absent
  // platform entry.
  auto runtime = platform.empty()
                     ? decodeArtifact(j, "runtime", "runtime")
                     : decodeArtifact(j.value("platformRuntimes", nlohmann::json()), std::string(platform),
                                      "platformRuntimes." + std::string(platform));
  if (!runtime) return core::fail(runtime.error());
  auto model = decodeArtifact(j, "model", "model");
  if (!model) return core::fail(model.error());
  return InstallManifest{std::move(*runtime), std::move(*model)};
}

const InstallManifest& manifest() {
  // A function-local static is initialised once even when several threads arrive together; the
  // later ones wait for the result.
  static const InstallManifest m = [] {
    auto text = core::embeddedFile("manifest.json");
    auto decoded = text ? decodeInstallManifest(*text) : core::fail("manifest.json is not embedded");
    if (!decoded) {
      std::fprintf(stderr, "tessaryn-provider: the embedded install manifest is unusable: %s\n",
                   decoded.error().message().c_str());
      std::exit(1);
    }
    return *decoded;
  }();
  return m;
}

}  // namespace provider
