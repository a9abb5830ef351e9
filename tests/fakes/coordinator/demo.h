#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "fakes/coordinator/fake_coordinator.h"

namespace fakes {

// What the local devnet's data generation wrote ("devnet.json" beside the release data): the files the
// coordinator serves and the pins the demo needs to speak the provider's pinned release.
struct DevnetData {
  uint16_t port = 0;  // the coordinator's port, which the devnet's provider is built for
  std::vector<std::string> environment;  // "NAME=value" lines the devnet's provider runs with
  std::map<std::string, std::filesystem::path> downloads;  // URL path -> file
  std::string sharedModelSha256;
  std::vector<std::string> stageSha256;
  // Public tensors of the demo model: slices of `modelFile`, the same ones the embedded catalog lists.
  struct Tensor {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  std::filesystem::path modelFile;
  std::vector<Tensor> tensors;
  std::vector<std::string> jobModels;  // model aliases that jobs are offered for
  int jobMaxTokens = 32;               // a job's answer length; longer with real tools, for partial answers
};

core::Result<DevnetData> loadDevnetData(const std::filesystem::path& file);

// The demo's pace (tests pass shorter ones).
struct DemoPolicy {
  std::chrono::milliseconds assignAfter{4000};  // from a provider's first capacity report
  std::chrono::milliseconds stageTraffic{4000}; // between forward sessions on a stage link
  std::chrono::milliseconds jobEvery{8000};     // between job offers per model
  std::chrono::milliseconds tunnelEvery{5000};  // between graph computations on a tunnel
  // Between the forward steps of a session: the turns of the model's other stages. It also keeps a
  // session open long enough to be seen: a provider shows "Computing" only while one is open.
  std::chrono::milliseconds stageStep{250};
};

// A coordinator that behaves like a small live network, for the devnet: it registers every provider,
// assigns stage 0 a few seconds after the first capacity report, drives the stage link with forward
// traffic, drives the tunnel as a model-loading RPC client, offers a job every few seconds and reports a
// verified balance with one withdrawal action. Stops with its owner.
class Demo {
 public:
  using Log = std::function<void(const std::string&)>;
  // `log` receives one line per demo event (forward sessions, tunnel loads).
  Demo(FakeCoordinator& coordinator, DevnetData data, DemoPolicy policy = {}, Log log = {});
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

 private:
  void feedJobs();

  FakeCoordinator& coordinator_;
  DevnetData data_;
  DemoPolicy policy_;
  core::ContextAndCancel life_;
  std::jthread feeder_;
};

}  // namespace fakes
