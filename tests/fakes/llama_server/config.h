#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fakellama {

struct Device {
  std::string name;
  long long totalMiB = 0;
  long long freeMiB = 0;
};

// The scripted behaviour, read from the configuration file (see README.md).
struct Config {
  std::vector<Device> devices{{"Simulated Vulkan GPU (Tessaryn local network, not a real card)", 12288, 11000}};
  std::optional<std::string> listingText;
  int listExitCode = 0;
  int listDelayMs = 0;
  int loadMs = 300;
  bool exitDuringLoad = false;
  std::vector<std::string> exitDuringLoadAliases;  // exit during loading only when serving one of these
  int layers = 29;
  int offloaded = 29;
  std::string weightsDevice;
  double weightsMiB = 1050.25;
  double hostMiB = 292.0;
  std::string reply = "Hello! I am a simulated model on the local Tessaryn network.";
  int tokenMs = 5;  // pause after each streamed event
  bool malformedStream = false;
  bool omitDone = false;
  std::string recordFile;
  // What --version prints (on standard error, as the real tool does).
  std::string versionText = "version: 10107 (c0bc8591e)\nbuilt with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n";
};

// Reads the configuration; exits with a message when the file exists but is malformed.
Config loadConfig(const char* argv0);

}  // namespace fakellama
