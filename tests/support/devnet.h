#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/process.h"

namespace testsupport {

// The local devnet (build/bin/tessaryn-devnet) started fresh, driven through its provider's control API.
class DevnetRun {
 public:
  DevnetRun();
  ~DevnetRun();

  bool started() const { return !host_.empty(); }
  // POST to the control API; the reply body.
  std::string post(const std::string& path, const std::string& body);
  nlohmann::json status();
  // Polls the status record until `done` holds for it, at most `bound`; the last record seen.
  nlohmann::json waitStatus(const std::function<bool(const nlohmann::json&)>& done,
                            std::chrono::milliseconds bound = std::chrono::seconds(90),
                            std::chrono::milliseconds every = std::chrono::milliseconds(100));
  // Processes running a program from the devnet provider's data folder (its runtime, stage runtime).
  int childProcesses() const;
  // Interrupts the devnet and waits for its end; its exit code.
  int interrupt();

 private:
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_;
  std::filesystem::path home_;
  std::string host_, token_;
  std::jthread drain_;
};

}  // namespace testsupport
