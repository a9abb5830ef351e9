// The local simulated network: the fake coordinator in its demo behaviour plus the provider built against
// the devnet's release data, so that one command shows the whole flow in the browser. Nothing leaves the
// machine and nothing is real: the GPU, the network, the jobs and the balances are all simulated.
//
//   tessaryn-devnet [--fresh] [--home DIR] [--network NAME | --dir DIR]
//     --fresh    forgets the devnet provider's identity and downloaded files
//     --network  another local network built beside the devnet (realnet: the real llama.cpp tools)
//     --dir      a network's folder in any build (its provider is in the build's bin folder); the Windows
//                build's devnet runs its provider under Wine, which keeps the provider's data in the
//                profile of the Wine prefix (--fresh empties it there; --home is not used)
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
#include "platform/paths.h"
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

// The folder where the Windows program keeps its data under Wine: in the profile that Wine makes for the
// Unix user in the prefix that WINEPREFIX names (or Wine's default prefix).
fs::path wineDataDir() {
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  const char* user = std::getenv("USER");
  fs::path root = prefix != nullptr && *prefix != '\0' ? fs::path(prefix) : fs::path(home != nullptr ? home : "") / ".wine";
  return root / "drive_c" / "users" / (user != nullptr ? user : "") / "AppData" / "Local" / "Tessaryn";
}

}  // namespace

int main(int argc, char** argv) {
  bool fresh = false;
  fs::path homeOverride;
  std::string network = "devnet";
  fs::path networkDir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fresh") fresh = true;
    else if (arg == "--home" && i + 1 < argc) homeOverride = argv[++i];
    else if (arg == "--network" && i + 1 < argc) network = argv[++i];
    else if (arg == "--dir" && i + 1 < argc) networkDir = fs::absolute(argv[++i]);
    else die("unknown argument " + arg + " (usage: tessaryn-devnet [--fresh] [--home DIR] [--network NAME | --dir DIR])");
  }
  // A network name picks a folder and a program beside this one; nothing else may reach them.
  if (network.empty() || network.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
    die("a network is named in lower-case letters");
  }
  platform::ignoreBrokenPipes();
  platform::catchInterrupts();

  auto self = platform::currentProgram();
  if (!self) die(self.error().message());
  if (networkDir.empty()) networkDir = self->parent_path().parent_path() / network;
  network = networkDir.filename().string();
  // A network's provider is in the bin folder of the build that generated the network.
  const fs::path bin = networkDir.parent_path() / "bin";
  const fs::path dir = networkDir;
  // Tests give each run a home of its own; people get one that lasts between runs.
  const fs::path home = homeOverride.empty() ? dir / "home" : homeOverride;
  std::ifstream in(dir / "devnet.json");
  auto config = nlohmann::json::parse(in, nullptr, false);
  if (config.is_discarded()) die("cannot read " + (dir / "devnet.json").string() + "; build the " + network + " first");
  const bool simulatedGpu = config.value("simulatedGpu", true);
  const bool windows = config.value("windows", false);
  auto data = fakes::loadDevnetData(dir / "devnet.json");
  if (!data) die(data.error().message());
  if (fresh) fs::remove_all(windows ? wineDataDir() : home);

  fakes::FakeCoordinator::Options options;
  options.port = data->port;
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
  if (windows) {
    // The Windows program runs under Wine, in the prefix that WINEPREFIX names (or Wine's default).
    spec.args = {(bin / ("tessaryn-provider-" + network + ".exe")).string()};
    spec.program = platform::findOnPath("wine");
    if (spec.program.empty()) die("wine is not installed (scripts/devnet-windows.sh installs it)");
  }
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
  for (const auto& extra : data->environment) env.push_back(extra);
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
