// The local simulated network: the fake coordinator in its demo behaviour plus the provider built against
// the devnet's release data, so that one command shows the whole flow in the browser. Nothing leaves the
// machine and nothing is real: the GPU, the network, the jobs and the balances are all simulated.
//
//   tessaryn-devnet [--fresh] [--home DIR] [--network NAME]
//     --fresh    forgets the devnet provider's identity and downloaded files
//     --network  another local network built beside the devnet (realnet: the real llama.cpp tools)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/sync.h"
#include "fakes/coordinator/demo.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr auto kProviderShutdown = std::chrono::seconds(25);
constexpr const char* kSimulatedGpu = "Simulated GPU - Tessaryn local devnet, not real hardware";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tessaryn-devnet: %s\n", message.c_str());
  std::exit(1);
}

void banner(const std::string& name, const std::string& origin, bool simulatedGpu) {
  std::printf(
      "==========================================================================\n"
      "  TESSARYN LOCAL SIMULATED NETWORK (%s) - nothing here is real.\n"
      "  Coordinator: %s (a fake one, on this machine)\n"
      "  GPU: %s\n"
      "  Jobs, stage traffic, rewards and balances are simulated test data.\n"
      "  Press Ctrl+C to stop the provider and the devnet.\n"
      "==========================================================================\n",
      name.c_str(), origin.c_str(),
      simulatedGpu ? ("\"" + std::string(kSimulatedGpu) + "\"").c_str() : "what the real llama.cpp tools find");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool fresh = false;
  fs::path homeOverride;
  std::string network = "devnet";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fresh") fresh = true;
    else if (arg == "--home" && i + 1 < argc) homeOverride = argv[++i];
    else if (arg == "--network" && i + 1 < argc) network = argv[++i];
    else die("unknown argument " + arg + " (usage: tessaryn-devnet [--fresh] [--home DIR] [--network NAME])");
  }
  // A network name picks a folder and a program beside this one; nothing else may reach them.
  if (network.empty() || network.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
    die("a network is named in lower-case letters");
  }
  platform::ignoreBrokenPipes();
  platform::catchInterrupts();

  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path dir = bin.parent_path() / network;
  // Tests give each run a home of its own; people get one that lasts between runs.
  const fs::path home = homeOverride.empty() ? dir / "home" : homeOverride;
  std::ifstream in(dir / "devnet.json");
  auto config = nlohmann::json::parse(in, nullptr, false);
  if (config.is_discarded()) die("cannot read " + (dir / "devnet.json").string() + "; build the " + network + " first");
  const bool simulatedGpu = config.value("simulatedGpu", true);
  auto data = fakes::loadDevnetData(dir / "devnet.json");
  if (!data) die(data.error().message());
  if (fresh) fs::remove_all(home);

  fakes::FakeCoordinator::Options options;
  options.port = static_cast<uint16_t>(config.value("port", 0));
  options.log = [](const std::string& line) {
    std::printf("[devnet coordinator] %s\n", line.c_str());
    std::fflush(stdout);
  };
  auto coordinator = fakes::FakeCoordinator::start(options);
  if (!coordinator) die(coordinator.error().message() + " (is another devnet running?)");
  auto demo = std::make_unique<fakes::Demo>(**coordinator, std::move(*data), fakes::DemoPolicy{}, options.log);
  banner(network, (*coordinator)->origin(), simulatedGpu);

  // The devnet provider keeps its identity, key and downloads under the devnet's own home, apart from a
  // real installation's.
  platform::ProcessSpec spec;
  spec.program = bin / ("tessaryn-provider-" + network);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("XDG_CACHE_HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
  }
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  if (simulatedGpu) {
    env.push_back("TESSARYN_DEVNET=1");
    env.push_back(std::string("TESSARYN_DEVNET_GPU=") + kSimulatedGpu);
  }
  for (const auto& extra : config.value("environment", std::vector<std::string>{})) env.push_back(extra);
  spec.environment = env;
  spec.in = platform::Stdio::inherit;
  spec.out = platform::Stdio::inherit;
  spec.err = platform::Stdio::inherit;
  spec.dieWithParent = true;  // the main thread started it and lives as long as the devnet
  auto provider = platform::startProcess(spec);
  if (!provider) die(provider.error().message());

  // Wakes the main thread when the provider ends by itself.
  core::Event ended;
  std::jthread waiter([&] {
    (*provider)->wait();
    ended.set();
    ::kill(::getpid(), SIGTERM);
  });
  platform::waitInterrupt();
  if (!ended.isSet()) {
    // A terminal's Ctrl+C reaches the provider too; a SIGTERM to the devnet alone is passed on.
    ::kill((*provider)->pid(), SIGINT);
    if (!ended.waitFor(kProviderShutdown)) (*provider)->kill();
  }
  waiter.join();
  (*coordinator)->stop();
  demo.reset();
  std::printf("Local simulated network stopped.\n");
  return 0;
}
