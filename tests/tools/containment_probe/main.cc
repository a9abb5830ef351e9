// A stand-in for the provider, for tests that kill it with SIGKILL and check that nothing it started in
// the process cleanup job is left behind. Each mode prints, on one line, the pids that must end with it,
// then waits to be killed.
//
//   tessaryn-containment-probe tree [group]       a contained child that starts a grandchild and a
//                                                 grandchild in a session of its own ("group": the
//                                                 child leads a process group, as the stage runtime)
//   tessaryn-containment-probe listing DIR RECORD the device listing of the runtime in DIR (the fake
//                                                 llama-server scripted to hang), whose pid the fake
//                                                 writes to RECORD
//   tessaryn-containment-probe descendants [exit] the contained child itself: starts both grandchildren,
//                                                 prints its pid and theirs, then waits (or exits)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/containment.h"
#include "provider/gpu/devices.h"

namespace {

[[noreturn]] void waitToBeKilled() {
  for (;;) pause();
}

// A grandchild that lets go of the pipes it inherited and waits; `ownSession` leaves the process group.
pid_t startGrandchild(bool ownSession) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (ownSession) setsid();
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  waitToBeKilled();
}

int descendants(bool thenExit) {
  pid_t grandchild = startGrandchild(false);
  pid_t detached = startGrandchild(true);
  std::printf("%d %d %d\n", static_cast<int>(getpid()), static_cast<int>(grandchild), static_cast<int>(detached));
  std::fflush(stdout);
  if (thenExit) return 0;
  waitToBeKilled();
}

int tree(bool ownGroup) {
  auto close = platform::protectChildren();
  if (!close) return 2;
  platform::ProcessSpec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe");
  spec.args = {"descendants"};
  spec.out = platform::Stdio::inherit;  // the child prints straight to the test
  spec.ownProcessGroup = ownGroup;
  auto child = platform::protectCommand(spec);
  if (!child) return 3;
  waitToBeKilled();
}

// The pid the fake llama-server records when it starts, waited for up to 10 seconds.
int recordedPid(const std::filesystem::path& record) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(record);
    std::string line;
    if (std::getline(in, line)) {
      auto run = nlohmann::json::parse(line, nullptr, false);
      if (run.is_object() && run.contains("pid")) return run["pid"].get<int>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int listing(const std::filesystem::path& runtime, const std::filesystem::path& record) {
  auto close = platform::protectChildren();
  if (!close) return 2;
  std::jthread run([runtime] { (void)provider::runDeviceListing(core::Context::background(), runtime); });
  int pid = recordedPid(record);
  if (pid < 0) _exit(4);  // not return: that would wait for the hanging listing
  std::printf("%d\n", pid);
  std::fflush(stdout);
  waitToBeKilled();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "descendants") return descendants(args.size() > 1 && args[1] == "exit");
  if (!args.empty() && args[0] == "tree") return tree(args.size() > 1 && args[1] == "group");
  if (args.size() == 3 && args[0] == "listing") return listing(args[1], args[2]);
  std::fprintf(stderr, "usage: tessaryn-containment-probe tree [group] | listing DIR RECORD | descendants [exit]\n");
  return 2;
}
