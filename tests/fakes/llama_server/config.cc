/*
 * Builds the fake server's settings by laying an optional JSON file over the defaults in Config.
 * The path comes from an environment variable or else from the program's own directory, and
 * without a readable file the defaults stand. Keys that are present replace their fields; bad JSON
 * or a wrong type ends the process with status 2.
 */
#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/paths.h"

namespace fakellama {

namespace {

std::filesystem::path configPath() {
  // A variable set to an empty string counts as unset.
  if (const char* env = std::getenv("TESSARYN_FAKE_LLAMA_CONFIG"); env != nullptr && env[0] != '\0') return env;
  auto self = platform::currentProgram();
  return self ? self->parent_path() / "fake-llama.json" : std::filesystem::path();
}

template <class T>
void read(const nlohmann::json& j, const char* key, T& out) {
  // An absent key keeps the default, while a key present with null throws for a number, bool or
  // string.
  if (j.contains(key)) out = j.at(key).get<T>();
}

}  // namespace

Config loadConfig(const char*) {
  Config c;
  auto path = configPath();
  std::ifstream in(path);
  if (path.empty() || !in) return c;
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(text.str());
    if (j.contains("devices")) {
      // The file's list replaces the default device, so an empty array leaves none and serve()
      // then refuses every device name.
      c.devices.clear();
      for (const auto& d : j.at("devices")) {
        c.devices.push_back(Device{d.at("name").get<std::string>(), d.at("totalMiB").get<long long>(),
                                   d.at("freeMiB").get<long long>()});
      }
    }
    // Even an empty text counts as set and replaces the generated listing.
    if (j.contains("listingText")) c.listingText = j.at("listingText").get<std::string>();
    read(j, "listExitCode", c.listExitCode);
    read(j, "versionText", c.versionText);
    read(j, "listDelayMs", c.listDelayMs);
    read(j, "loadMs", c.loadMs);
    read(j, "exitDuringLoad", c.exitDuringLoad);
    if (j.contains("exitDuringLoadAliases")) c.exitDuringLoadAliases = j.at("exitDuringLoadAliases").get<std::vector<std::string>>();
    read(j, "layers", c.layers);
    read(j, "offloaded", c.offloaded);
    read(j, "weightsDevice", c.weightsDevice);
    read(j, "weightsMiB", c.weightsMiB);
    read(j, "hostMiB", c.hostMiB);
    read(j, "reply", c.reply);
    read(j, "tokenMs", c.tokenMs);
    read(j, "malformedStream", c.malformedStream);
    read(j, "omitDone", c.omitDone);
    read(j, "recordFile", c.recordFile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake llama-server: bad configuration %s: %s\n", path.string().c_str(), e.what());
    std::exit(2);
  }
  return c;
}

}  // namespace fakellama
