#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace testsupport {

// The local devnet (build/bin/tessaryn-devnet) started fresh, driven through its provider's control API.
// `network` names another local network built beside it (realnet: the real llama.cpp tools).
//
// TESSARYN_DEVNET_DIR, when set, names the network folder of another build instead: the Windows build's
// devnet (scripts/test-windows.sh), whose provider runs under Wine in the prefix that WINEPREFIX names,
// with the data folder of that prefix's profile (emptied first, as a fresh home is here). The Wine
// settings, USER, HOME and the locale then pass to it.
class DevnetRun {
 public:
  explicit DevnetRun(const std::string& network = "devnet");
  // Whether the provider is the Windows program under Wine.
  bool windows() const { return windows_; }
  ~DevnetRun();

  bool started() const { return !host_.empty(); }
  // POST to the control API; the reply body.
  std::string post(const std::string& path, const std::string& body);
  nlohmann::json status();
  // Polls the status record until `done` holds for it, at most `bound`; the last record seen.
  nlohmann::json waitStatus(const std::function<bool(const nlohmann::json&)>& done,
                            std::chrono::milliseconds bound = std::chrono::seconds(90),
                            std::chrono::milliseconds every = std::chrono::milliseconds(100));
  // Processes running a program from the devnet provider's data folder (its runtimes and servers).
  int childProcesses() const;
  // Waits up to `bound` until no such process is left; whether none is.
  bool noChildProcessWithin(std::chrono::milliseconds bound) const;
  // Ends the provider at once, as a closed console window or a crash does (SIGKILL; under Wine that is
  // TerminateProcess's end too: no handler runs), and waits for the devnet to see it end.
  void killProvider();
  // The devnet's console lines so far, and the first line from `from` on that matches `pattern` (with its
  // index), waiting up to `bound`.
  std::size_t lineCount();
  std::string console();
  struct lineMatch {
    std::size_t index;
    std::vector<std::string> groups;  // the whole match first
  };
  std::optional<lineMatch> waitLine(const std::regex& pattern, std::size_t from,
                                    std::chrono::milliseconds bound = std::chrono::seconds(120));
  // Prints how long the provider took from Start (`since`) to `phase`, for the logs: the figure users
  // feel most, on either system.
  void reportStart(const std::string& mode, const std::string& phase, std::chrono::steady_clock::time_point since) const;
  // Interrupts the devnet and waits for its end; its exit code.
  int interrupt();

 private:
  TempDir homeDir_;
  bool windows_ = false;
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_;
  std::filesystem::path home_;
  std::string host_, token_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

}  // namespace testsupport
