#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "platform/io.h"
#include "platform/windows/win.h"
#include "probe.h"
#include "support/request_in_flight.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using windows_test::probeSpec;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

struct Report {
  std::string cwd;
  std::vector<std::string> args, env;
};

Report reportOf(ProcessSpec spec) {
  spec.out = Stdio::pipe;
  auto proc = startProcess(spec);
  EXPECT_TRUE(proc) << proc.error().message();
  if (!proc) return {};
  auto out = (*proc)->takeStdout();
  std::istringstream lines(windows_test::readAll(out.get()));
  EXPECT_TRUE((*proc)->wait().success());
  Report r;
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    std::string kind = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (kind == "cwd") r.cwd = unhex(value);
    if (kind == "arg") r.args.push_back(unhex(value));
    if (kind == "env") r.env.push_back(unhex(value));
  }
  return r;
}

// Every byte value, the text mode's line ends and its end-of-file byte among them, crosses a child's
// pipes unchanged in both directions; a C-runtime descriptor in text mode would rewrite or cut them.
TEST(WindowsProcess, PipesCarryEveryByteValueUnchanged) {
  std::string sent;
  for (int round = 0; round < 64; ++round) {
    for (int b = 0; b < 256; ++b) sent += static_cast<char>(b);
    sent += "\r\n\n\r\x1a";
  }
  auto spec = probeSpec({"echo"});
  spec.in = Stdio::pipe;
  spec.out = Stdio::pipe;
  auto proc = startProcess(spec);
  ASSERT_TRUE(proc) << proc.error().message();
  auto in = (*proc)->takeStdin();
  auto out = (*proc)->takeStdout();
  std::jthread writer([&] {
    EXPECT_TRUE(writeAll(in.get(), sent));
    in.reset();  // the end of the child's input
  });
  std::string got = windows_test::readAll(out.get());
  writer.join();
  EXPECT_TRUE((*proc)->wait().success());
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes came back changed";
}

// Arguments reach the child exactly, however they are spelt: spaces, quotes, backslashes before quotes
// and at the end, empty ones and text outside ASCII.
TEST(WindowsProcess, ArgumentsArriveExactly) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slashes\\\\\"quoted", "tab\there",
      "C:\\Program Files\\x\\", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94", "--log-colors", "off"};
  auto spec = probeSpec({"report"});
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  EXPECT_EQ(reportOf(spec).args, args);
}

// The child gets the environment given, nothing of the provider's own, and the working folder. (Wine
// adds its own WINE* entries to every process, so the test looks for ours rather than for an equal list.)
TEST(WindowsProcess, EnvironmentAndWorkingFolderAreExact) {
  testsupport::TempDir dir;
  SetEnvironmentVariableW(L"TESSARYN_PROVIDER_ONLY", L"1");
  const std::vector<std::string> env = {"TESSARYN_ONE=1", "TESSARYN_TEXT=caf\xc3\xa9 with spaces"};
  auto spec = probeSpec({"report"});
  spec.environment = env;
  spec.environment->push_back("SystemRoot=C:\\Windows");
  spec.workingDir = dir.path();
  auto r = reportOf(spec);
  SetEnvironmentVariableW(L"TESSARYN_PROVIDER_ONLY", nullptr);
  for (const auto& e : env) EXPECT_NE(std::find(r.env.begin(), r.env.end(), e), r.env.end()) << e;
  for (const auto& e : r.env) EXPECT_NE(e, "TESSARYN_PROVIDER_ONLY=1") << "the provider's own environment leaked";
  EXPECT_EQ(std::filesystem::path(std::u8string(r.cwd.begin(), r.cwd.end())), dir.path());
}

TEST(WindowsProcess, ExitCodesAndStartFailures) {
  auto ended = runProcess(core::Context::background(), probeSpec({"exit", "3"}));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->code, 3);
  EXPECT_EQ(ended->text(), "exit status 3");

  ProcessSpec missing;
  missing.program = windows_test::probe().parent_path() / "no-such-program.exe";
  auto failed = startProcess(missing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("cannot start "), std::string::npos) << failed.error().message();
}

// A reader blocked on a pipe whose writer is gone sees the end, and a writer whose reader is gone gets
// an error (never a signal or a hang).
TEST(WindowsProcess, DepartedPeersEndReadsAndFailWrites) {
  auto spec = probeSpec({"exit", "0"});
  spec.in = Stdio::pipe;
  spec.out = Stdio::pipe;
  auto proc = startProcess(spec);
  ASSERT_TRUE(proc);
  auto in = (*proc)->takeStdin();
  auto out = (*proc)->takeStdout();
  (*proc)->wait();
  char c;
  auto n = readSome(out.get(), std::span<char>(&c, 1));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  auto w = writeAll(in.get(), std::string(1 << 16, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("write: ", 0), 0u);
}

// The runtime log's reader: waiting on a pipe returns when bytes arrive, when the pipe ends, and when
// woken, the wake first.
TEST(WindowsProcess, WaitingOnAPipeEndsOnDataEndOrWake) {
  auto wake = makeWakeEvent();
  ASSERT_TRUE(wake);
  auto spec = probeSpec({"echo"});
  spec.in = Stdio::pipe;
  spec.out = Stdio::pipe;
  auto proc = startProcess(spec);
  ASSERT_TRUE(proc);
  auto in = (*proc)->takeStdin();
  auto out = (*proc)->takeStdout();
  ASSERT_TRUE(setNonBlocking(out.get()));
  char buf[16];
  auto none = readAvailable(out.get(), buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "nothing waiting yet";

  ASSERT_TRUE(writeAll(in.get(), "abc"));
  EXPECT_EQ(waitReadable(out.get(), wake->get()), Readiness::readable);
  std::string got;
  while (got.size() < 3) {
    auto n = readAvailable(out.get(), buf);
    ASSERT_TRUE(n);
    if (n->has_value()) got.append(buf, **n);
  }
  EXPECT_EQ(got, "abc");

  signalWake(wake->get());
  EXPECT_EQ(waitReadable(out.get(), wake->get()), Readiness::woken);

  in.reset();
  (*proc)->wait();
  auto wake2 = makeWakeEvent();
  ASSERT_TRUE(wake2);
  EXPECT_EQ(waitReadable(out.get(), wake2->get()), Readiness::readable);
  auto end = readAvailable(out.get(), buf);
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 0u) << "the end of the pipe";
}

// A child holds none of the control panel's sockets (its listener, the connection it is answering, the
// HTTP client's connection to it), nor a socket that a library made inheritable: it inherits its handle
// list and nothing else.
TEST(WindowsProcess, ChildrenHoldNoneOfThePanelsSocketsNorInheritableOnes) {
  testsupport::RequestInFlight exchange;

  windows::ensureWinsock();
  SOCKET stray = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(stray, INVALID_SOCKET);
  ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(stray), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_EQ(bind(stray, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(stray, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string panelPort = exchange.address().substr(exchange.address().rfind(':') + 1);

  auto spec = probeSpec({"sockets", panelPort, std::to_string(ntohs(addr.sin_port))});
  spec.out = Stdio::pipe;
  auto child = startProcess(spec);
  ASSERT_TRUE(child) << child.error().message();
  auto out = (*child)->takeStdout();
  EXPECT_EQ(windows_test::readAll(out.get()), "done\n");
  EXPECT_TRUE((*child)->wait().success());

  closesocket(stray);
  std::string error;
  EXPECT_EQ(exchange.finish(&error), 200) << error;
}

}  // namespace
}  // namespace platform
