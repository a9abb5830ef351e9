#pragma once

// The release's fixed settings (the coordinator origin, the guide and explorer links), compiled into the
// program from the release-data folder so that one build always talks to one network; tests and the local
// network compile in their own release data instead. Read once on first use and immutable afterwards, so
// thread-safe. Settings that are missing or malformed are a fault of the build: they end the process (at
// start-up, where the entry reads them first) instead of being an error value.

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
