#pragma once

#include <string>

namespace provider {

// The fixed settings compiled in from the release-data folder.
struct ReleaseSettings {
  std::string coordinatorOrigin;  // "https://host" (or a loopback "http://127.0.0.1:port" for a local network)
  std::string guideURL;           // the provider guide on the network's web site
  std::string explorerAddressURL; // the block explorer's page prefix for an address
};

// Read once from the embedded "settings.json"; a missing or malformed file ends the process, since
// the program cannot run without them.
const ReleaseSettings& settings();

}  // namespace provider
