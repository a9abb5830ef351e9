// The Windows platform layer's helper program: a stand-in provider and child for the containment tests,
// a byte echo for the pipe tests, and a report of what a child was given (arguments, environment,
// working folder) for the process tests.
//
//   tessaryn-windows-probe tree          protects its children, starts "descendants" in its job, waits
//   tessaryn-windows-probe descendants   starts a grandchild, prints "<own pid> <grandchild pid>", waits
//   tessaryn-windows-probe sleep         waits to be killed
//   tessaryn-windows-probe echo          copies standard input to standard output, byte for byte
//   tessaryn-windows-probe report ARGS   prints "cwd <hex>", then "arg <hex>" per argument and
//                                        "env <hex>" per environment entry
//   tessaryn-windows-probe sockets PORTS prints "held <handle> <port>" for each handle it holds that is a
//                                        socket with one of PORTS at either end, then "done"
//   tessaryn-windows-probe exit N        ends with exit code N
//   tessaryn-windows-probe deadline      sets deadlines that fall due one after the other over the next
//                                        moments and returns from main, so that the deadline timer's
//                                        thread is busy waiting while the program exits
#include <winsock2.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/hex.h"
#include "platform/arguments.h"
#include "platform/containment.h"
#include "platform/environment.h"
#include "platform/io.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

[[noreturn]] void waitToBeKilled() {
  for (;;) Sleep(INFINITE);
}

platform::NativeHandle standard(DWORD which) { return reinterpret_cast<platform::NativeHandle>(GetStdHandle(which)); }

void print(const std::string& text) { (void)platform::writeAll(standard(STD_OUTPUT_HANDLE), text); }

platform::ProcessSpec self(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = platform::currentProgram().value_or("tessaryn-windows-probe.exe");
  spec.args = std::move(args);
  return spec;
}

int descendants() {
  // Kept alive for the test to see: the grandchild must end with its job, not with this object.
  auto grandchild = platform::startProcess(self({"sleep"}));
  if (!grandchild) return 3;
  print(std::to_string(GetCurrentProcessId()) + " " + std::to_string((*grandchild)->pid()) + "\n");
  waitToBeKilled();
}

int tree() {
  auto close = platform::protectChildren();
  if (!close) return 2;
  auto spec = self({"descendants"});
  spec.out = platform::Stdio::inherit;  // the child prints straight to the test
  auto child = platform::protectCommand(spec);
  if (!child) return 3;
  waitToBeKilled();
}

int echo() {
  std::array<char, 4096> buf;
  for (;;) {
    auto n = platform::readSome(standard(STD_INPUT_HANDLE), buf);
    if (!n) return 4;
    if (*n == 0) return 0;
    if (!platform::writeAll(standard(STD_OUTPUT_HANDLE), std::string_view(buf.data(), *n))) return 5;
  }
}

int report(const std::vector<std::string>& args) {
  auto cwd = std::filesystem::current_path().u8string();
  std::string out = "cwd " + core::hex(std::string_view(reinterpret_cast<const char*>(cwd.data()), cwd.size())) + "\n";
  for (const auto& a : args) out += "arg " + core::hex(a) + "\n";
  for (const auto& e : platform::processEnvironment()) out += "env " + core::hex(e) + "\n";
  print(out);
  return 0;
}

// Looks through the handle values a process can hold for sockets that reach one of `ports`: inherited
// ones keep their values in the child, so a child given none of them finds none.
int sockets(const std::vector<std::string>& args) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 6;
  std::vector<unsigned> ports;
  for (const auto& a : args) ports.push_back(static_cast<unsigned>(std::stoul(a)));
  std::string out;
  for (uintptr_t value = 4; value < (1u << 16); value += 4) {
    auto s = static_cast<SOCKET>(value);
    for (auto end : {getsockname, getpeername}) {
      sockaddr_in addr{};
      int len = sizeof addr;
      if (end(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
      unsigned port = ntohs(addr.sin_port);
      if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
        out += "held " + std::to_string(value) + " " + std::to_string(port) + "\n";
        break;
      }
    }
  }
  print(out + "done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as the system passed them in UTF-16, read by the provider's own function, so that the
  // test sees exactly what arrived and what the provider would make of it.
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  std::string mode = args.empty() ? "" : args[0];
  if (mode == "tree") return tree();
  if (mode == "descendants") return descendants();
  if (mode == "sleep") waitToBeKilled();
  if (mode == "echo") return echo();
  if (mode == "report") return report(std::vector<std::string>(args.begin() + 1, args.end()));
  if (mode == "sockets") return sockets(std::vector<std::string>(args.begin() + 1, args.end()));
  if (mode == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (mode == "deadline") {
    std::vector<core::ContextAndCancel> due;
    auto start = core::Clock::now();
    for (int i = 1; i <= 4000; ++i) due.push_back(core::withDeadline(core::Context::background(), start + i * std::chrono::microseconds(50)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  std::fprintf(stderr, "usage: tessaryn-windows-probe tree | descendants | sleep | echo | report ARGS | sockets PORTS | exit N\n");
  return 2;
}
