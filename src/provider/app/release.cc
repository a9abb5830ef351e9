/*
 * Loads the embedded settings on the first call and hands out the same object afterwards; the
 * static's initialization runs once even when threads race for it.
 */
#include "provider/app/release.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/embedded.h"

namespace provider {

const ReleaseSettings& settings() {
  static const ReleaseSettings s = [] {
    auto text = core::embeddedFile("settings.json");
    // With exceptions off, a parse error gives a discarded value, which fails the is_object() test
    // just as a missing file's null does.
    auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    ReleaseSettings r;
    bool ok = json.is_object();
    auto read = [&](const char* name, std::string& out) {
      if (ok && json.contains(name) && json[name].is_string()) out = json[name].get<std::string>();
      else ok = false;
    };
    read("coordinatorOrigin", r.coordinatorOrigin);
    read("guideURL", r.guideURL);
    read("explorerAddressURL", r.explorerAddressURL);
    if (!ok) {
      std::fprintf(stderr, "tessaryn-provider: the embedded release settings are missing or malformed\n");
      std::exit(1);
    }
    return r;
  }();
  return s;
}

}  // namespace provider
