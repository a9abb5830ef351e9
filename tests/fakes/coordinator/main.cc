// The fake coordinator as a program of its own, for trying the provider by hand or from scripts:
//   tessaryn-fake-coordinator [--host 127.0.0.1] [--port 0] [--https] [--certificate-out FILE]
//                             [--serve /url/path=FILE]... [--assign-stage N] [--devnet devnet.json]
// It prints its origin on the first line and serves until interrupted.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

#include "fakes/coordinator/demo.h"
#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/files.h"
#include "platform/signals.h"

namespace {

// Ends the process with status 2 and does not return, so code after a failed check can rely on the
// check having held. Failures to start or to load the devnet data leave through here too.
[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr, "tessaryn-fake-coordinator: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: tessaryn-fake-coordinator [--host IP] [--port N] [--https] [--certificate-out FILE]\n"
               "         [--serve /url/path=FILE]... [--assign-stage N] [--devnet devnet.json]\n");
  std::exit(2);
}

// Accepts 0 to max and nothing after the digits: "80a", "-1" and an overflowing number all end in
// usage(). The port's limit of 65535 is what lets its cast to uint16_t keep the value.
int number(const std::string& text, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) usage("invalid number " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipes();
  platform::catchInterrupts();
  fakes::FakeCoordinator::Options options;
  // Flushed line by line, because stdout is block buffered when it goes to a pipe and a script
  // would see the lines late.
  options.log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::map<std::string, std::filesystem::path> served;
  std::string certificateOut, devnet;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Takes the argument after the flag and moves i past it, so the loop does not read it as a
    // flag. Each call consumes one more argument, so a branch must call it once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--host") {
      options.host = value();
    } else if (flag == "--port") {
      options.port = static_cast<uint16_t>(number(value(), 65535));
    } else if (flag == "--https") {
      options.https = true;
    } else if (flag == "--certificate-out") {
      certificateOut = value();
    } else if (flag == "--serve") {
      std::string spec = value();
      auto eq = spec.find('=');
      // Split at the first '=': "/a=b=c" serves the file "b=c" at "/a". The file name may hold
      // '=', the path may not.
      if (eq == std::string::npos || spec[0] != '/') usage("--serve takes /url/path=FILE");
      served[spec.substr(0, eq)] = spec.substr(eq + 1);
    } else if (flag == "--assign-stage") {
      options.settings.assignStage = number(value(), 63);
    } else if (flag == "--devnet") {
      devnet = value();
    } else {
      usage("unknown argument " + flag);
    }
  }

  auto coordinator = fakes::FakeCoordinator::start(options);
  if (!coordinator) usage(coordinator.error().message());
  auto& c = **coordinator;
  if (!served.empty()) {
    auto files = fakes::serveFiles(served);
    // The same handler is registered under each path and looks the path up again in its own map.
    for (const auto& [path, file] : served) c.on(path, files);
  }
  std::unique_ptr<fakes::Demo> demo;
  // Done after the start because the demo is built on the running coordinator.
  if (!devnet.empty()) {
    auto data = fakes::loadDevnetData(devnet);
    if (!data) usage(data.error().message());
    demo = std::make_unique<fakes::Demo>(c, std::move(*data), fakes::DemoPolicy{}, options.log);
  }
  std::printf("%s\n", c.origin().c_str());
  if (auto https = c.httpsOrigin()) std::printf("%s\n", https->c_str());
  std::fflush(stdout);
  if (!certificateOut.empty()) std::ofstream(certificateOut) << c.certificatePem();

  platform::waitInterrupt();
  // The coordinator stops before the demo goes away, and the demo is destroyed before the
  // coordinator it was built with.
  c.stop();
  demo.reset();
  return 0;
}
