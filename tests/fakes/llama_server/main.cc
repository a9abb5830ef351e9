// A stand-in for llama.cpp's llama-server as the provider runs it: the device listing and the model
// server. How to script it: README.md beside this file.
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "platform/environment.h"
#include "server.h"

namespace {

using fakellama::Config;

int ownPid() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

// The keys in an --api-key-file, read as the real server reads them: one per line, empty lines and lines
// starting with '#' skipped; nothing when the file cannot be opened.
std::optional<std::vector<std::string>> readKeyFile(const std::string& name) {
  std::ifstream in(name);
  if (!in) return std::nullopt;
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') keys.push_back(line);
  }
  return keys;
}

std::string valueOf(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

void record(const Config& config, const std::vector<std::string>& args) {
  if (config.recordFile.empty()) return;
  nlohmann::json env = nlohmann::json::array();
  for (const auto& entry : platform::processEnvironment()) {
    if (platform::environmentName(entry).starts_with("LLAMA_")) env.push_back(entry);
  }
  nlohmann::json run = {{"args", args}, {"llamaEnv", env}, {"pid", ownPid()}};
  // What the key file held and how it was protected, for tests that check it is private and goes away.
  if (std::string keyFile = valueOf(args, "--api-key-file"); !keyFile.empty()) {
    std::error_code ec;
    std::filesystem::path where = std::filesystem::absolute(keyFile, ec);
    run["keyFile"] = {{"path", where.string()},
                      {"perms", static_cast<int>(std::filesystem::status(where, ec).permissions())},
                      {"keys", readKeyFile(keyFile).value_or(std::vector<std::string>{})}};
  }
  std::ofstream(config.recordFile, std::ios::app) << run.dump() << "\n";
}

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "fake llama-server: %s\n", problem.c_str());
  std::exit(2);
}

int listDevices(const Config& config) {
  // The pause comes before any output, so a caller reading the pipe sees nothing until it is over.
  if (config.listDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.listDelayMs));
  if (config.listingText) {
    std::fputs(config.listingText->c_str(), stdout);
  } else {
    std::printf("Available devices:\n");
    for (std::size_t i = 0; i < config.devices.size(); ++i) {
      const auto& d = config.devices[i];
      // The printed index is what serve() reads back from --device: Vulkan1 names devices[1].
      std::printf("  Vulkan%zu: %s (%lld MiB, %lld MiB free)\n", i, d.name.c_str(), d.totalMiB, d.freeMiB);
    }
  }
  std::fflush(stdout);
  // The scripted status follows the complete listing, so a failing run can still carry valid
  // output.
  return config.listExitCode;
}

// The provider's model-server command line, exactly; "" marks a value the provider chooses.
const std::vector<std::string> kServerArgs = {
    "-m", "", "--alias", "", "--host", "127.0.0.1", "--port", "", "--api-key-file", "", "--device", "",
    "-ngl", "99", "-c", "2048", "-np", "1", "--no-webui", "--fit", "off", "--log-verbosity", "4",
    "--log-colors", "off", "--no-log-prefix", "--no-log-timestamps", "--jinja", "--reasoning", "off",
    "--no-context-shift"};

fakellama::ServerArgs parseServerArgs(const std::vector<std::string>& args) {
  if (args.size() != kServerArgs.size()) {
    usage("expected " + std::to_string(kServerArgs.size()) + " arguments, got " + std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (kServerArgs[i].empty() ? args[i].empty() : args[i] != kServerArgs[i]) {
      usage("unexpected argument " + std::to_string(i + 1) + ": \"" + args[i] + "\"");
    }
  }
  // The real server fails at start on a key file it cannot open, and takes the first key it holds.
  auto keys = readKeyFile(args[9]);
  if (!keys) {
    std::fprintf(stderr, "error: failed to open file '%s'\n", args[9].c_str());
    std::exit(1);
  }
  if (keys->empty()) usage("no key in " + args[9]);
  fakellama::ServerArgs s{args[1], args[3], std::atoi(args[7].c_str()), keys->front(), args[11]};
  if (s.port <= 0 || s.port > 65535) usage("invalid port " + args[7]);
  return s;
}

// A log line in the model server's own words. A line without values is written as it stands, so a
// '%' in it is never read as a conversion.
void log(const char* format, auto... values) {
  if constexpr (sizeof...(values) == 0) {
    std::fputs(format, stderr);
  } else {
    std::fprintf(stderr, format, values...);
  }
  std::fflush(stderr);
}

// Checks the model file and the device, binds the port, then answers HTTP on a second thread while
// this one plays out the load. Clients can therefore connect during loading and get 503 until
// markLoaded().
int serve(const Config& config, const std::vector<std::string>& args) {
  fakellama::ServerArgs s = parseServerArgs(args);
  std::error_code missing;
  if (!std::filesystem::exists(s.model, missing)) {
    log("llama_model_load: error loading model: failed to open %s\n", s.model.c_str());
    return 1;
  }
  std::size_t index = 0;
  // Skips the six letters of "Vulkan" and parses the rest. With one configured device, Vulkan0
  // gives index 0 and passes; Vulkan1 gives 1, which is not below the size, and is refused.
  if (!s.device.starts_with("Vulkan") || (index = std::strtoul(s.device.c_str() + 6, nullptr, 10)) >= config.devices.size()) {
    log("error: invalid device: %s\n", s.device.c_str());
    return 1;
  }
  auto listener = net::HttpServer::listen("127.0.0.1", static_cast<uint16_t>(s.port));
  if (!listener) {
    log("couldn't bind HTTP server socket, hostname: 127.0.0.1, port: %d\n", s.port);
    return 1;
  }
  // Must be declared before the http thread: locals are destroyed in reverse order, so the thread
  // is joined before the model it refers to goes away.
  fakellama::ModelServer model(config, s);
  std::jthread http([&] { (void)(*listener)->serve([&](const auto& req, auto& res) { model.handle(req, res); }, {}); });

  log("main: HTTP server is listening, hostname: 127.0.0.1, port: %d, http threads: 3\n", s.port);
  log("llama_model_load_from_file_impl: using device %s (%s) - %lld MiB free\n", s.device.c_str(),
      config.devices[index].name.c_str(), config.devices[index].freeMiB);
  // The layers setting counts the output layer as well, so 29 is printed as n_layer = 28.
  log("print_info: file format = GGUF V3 (latest)\nprint_info: n_layer          = %d\n", config.layers - 1);
  // Splits the load so that a scripted failure falls in the middle. The second sleep takes the
  // remainder: 301 ms becomes 150 and 151.
  auto half = std::chrono::milliseconds(config.loadMs / 2);
  std::this_thread::sleep_for(half);
  log("load_tensors: loading model tensors, this can take a while... (mmap = true)\n");
  if (config.exitDuringLoad || std::find(config.exitDuringLoadAliases.begin(), config.exitDuringLoadAliases.end(),
                                         s.alias) != config.exitDuringLoadAliases.end()) {
    log("ggml_vulkan: Device memory allocation of size 1101004800 failed.\nllama_model_load: error loading model\n");
    // Ends the process at once. A return would run the jthread destructor, which waits for the
    // HTTP thread to finish.
    std::_Exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(config.loadMs) - half);
  // Setting weightsDevice lets the log name another device than the one requested.
  const std::string weights = config.weightsDevice.empty() ? s.device : config.weightsDevice;
  // One of the offloaded layers is the output layer: 29 gives 28 repeating layers plus the output
  // line below, and 0 gives 0 without that line.
  log("load_tensors: offloading %d repeating layers to GPU\n", config.offloaded > 0 ? config.offloaded - 1 : 0);
  if (config.offloaded > 0) log("load_tensors: offloading output layer to GPU\n");
  log("load_tensors: offloaded %d/%d layers to GPU\n", config.offloaded, config.layers);
  log("%s: %12s model buffer size = %8.2f MiB\n", "load_tensors", weights.c_str(), config.weightsMiB);
  log("%s: %12s model buffer size = %8.2f MiB\n", "load_tensors", "CPU_Mapped", config.hostMiB);
  log("llama_context: n_ctx         = 2048\n");
  // Set before the "model loaded" line is printed, so a caller that reacts to that line no longer
  // gets 503.
  model.markLoaded();
  log("main: model loaded\nmain: server is listening on http://127.0.0.1:%d - starting the main loop\n", s.port);
  log("srv  update_slots: all slots are idle\n");
  // Keeps the process alive for as long as the HTTP thread serves.
  http.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = fakellama::loadConfig(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  record(config, args);
  if (args == std::vector<std::string>{"--version"}) {
    // Like the real tool: the backends announce themselves first, then the version on standard error.
    std::fprintf(stderr, "load_backend: loaded Vulkan backend from libggml-vulkan.so\n%s", config.versionText.c_str());
    return 0;
  }
  if (!args.empty() && args[0] == "--list-devices") {
    if (args != std::vector<std::string>{"--list-devices", "--log-colors", "off"}) usage("unexpected listing arguments");
    return listDevices(config);
  }
  return serve(config, args);
}
