// The provider's command line as a user meets it: help, version, wrong arguments, a fixed port and a
// llama.cpp of the user's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "net/tcp.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Starts the provider program with different arguments and variables and checks its output, exit
// status and panel. Runs that must end by themselves go through runToEnd, which gathers both
// output streams and the exit code here. Runs that must serve go through startServing, which reads
// a fixed number of console lines and leaves the process running until stop interrupts it. Both
// build on providerSpec, so they share the same small environment and a home folder chosen by the
// test.
struct Finished {
  // Stays -1 when the process could not be started, a value that none of the tests expects.
  int code = -1;
  std::string out, err;
};

// The environment is built from scratch rather than inherited, so a TESSARYN_LLAMA_DIR set in the
// developer's shell can't change a result. A test passes such variables through extraEnv.
platform::ProcessSpec providerSpec(const fs::path& home, std::vector<std::string> args,
                                   std::vector<std::string> extraEnv = {}) {
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "tessaryn-provider";
  spec.args = std::move(args);
  std::vector<std::string> env = {"HOME=" + home.string(), "TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  spec.environment = env;
  spec.out = platform::Stdio::pipe;
  spec.err = platform::Stdio::pipe;
  return spec;
}

// Runs the provider to its end (for arguments after which it must not serve).
Finished runToEnd(const fs::path& home, std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  auto proc = platform::startProcess(providerSpec(home, std::move(args), std::move(extraEnv)));
  EXPECT_TRUE(proc) << proc.error().message();
  Finished r;
  if (!proc) return r;
  auto err = (*proc)->takeStderr();
  // Reads until the provider closes its output, so an argument that made it serve would hold the
  // test here.
  r.out = testsupport::readAll((*proc)->takeStdout());
  r.err = testsupport::readAll(std::move(err));
  r.code = (*proc)->wait().code;
  return r;
}

TEST(CommandLineTest, HelpAndVersionPrintAndExitWithoutServing) {
  testsupport::TempDir home;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Finished help = runToEnd(home.path(), {flag});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: tessaryn-provider")) << help.out;
    // Looks only for the option names, variables and release that the help has to mention, which
    // leaves its wording free to change.
    for (const char* named : {"--port N", "--llama-dir DIR", "--version", "TESSARYN_LLAMA_DIR", "TESSARYN_NO_BROWSER",
                              "b10107"}) {
      EXPECT_NE(help.out.find(named), std::string::npos) << named;
    }
  }
  Finished version = runToEnd(home.path(), {"--version"});
  EXPECT_EQ(version.code, 0);
  // Compared as a whole, final newline included, so this line has to change together with the
  // provider's version or the pinned llama.cpp release.
  EXPECT_EQ(version.out, "tessaryn-provider 0.8.0 (llama.cpp b10107, c0bc8591e)\n");
  // Neither created the data folder: nothing started.
  EXPECT_FALSE(fs::exists(home.path() / ".cache" / "Tessaryn"));
}

TEST(CommandLineTest, WrongArgumentsAreAUsageErrorWithStatusTwo) {
  testsupport::TempDir home;
  // Covers an unknown option, a stray word, options without their value, and bad values. Ports 0
  // and 65536 lie just outside the valid range of 1 to 65535, 80x has trailing text, and
  // --version=1 gives a value to a flag that takes none.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"serve"}, {"--port"}, {"--port", "0"},
                                        {"--port", "65536"}, {"--port", "80x"}, {"--port=-1"}, {"--llama-dir"},
                                        {"--version=1"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    Finished r = runToEnd(home.path(), args);
    EXPECT_EQ(r.code, 2);
    // The usage text belongs on stderr here, while --help prints it on stdout.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with("tessaryn-provider: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: tessaryn-provider"), std::string::npos) << r.err;
  }
}

// A started provider: its console lines up to the panel address and any line after it.
struct Serving {
  std::unique_ptr<platform::Process> proc;
  platform::UniqueFd out;
  std::vector<std::string> lines;
};

// The count must match what the provider prints at startup: three lines normally, four with a
// llama.cpp of the user's own. Asking for more would leave readLine waiting on a provider that is
// already serving and has nothing to add.
Serving startServing(const fs::path& home, std::vector<std::string> args, std::vector<std::string> extraEnv, int lines) {
  platform::ProcessSpec spec = providerSpec(home, std::move(args), std::move(extraEnv));
  // Nothing reads stderr while the provider serves, so it goes to the test's own stderr instead of
  // a pipe that could fill up.
  spec.err = platform::Stdio::inherit;
  auto proc = platform::startProcess(spec);
  EXPECT_TRUE(proc) << proc.error().message();
  Serving s;
  s.proc = std::move(*proc);
  s.out = s.proc->takeStdout();
  for (int i = 0; i < lines; ++i) s.lines.push_back(testsupport::readLine(s.out));
  return s;
}

// Sends the signal that Ctrl+C would send and waits for the exit, so the port is released before a
// test starts the next provider.
int stop(Serving& s) {
  ::kill(s.proc->pid(), SIGINT);
  return s.proc->wait().code;
}

TEST(CommandLineTest, PortServesThePanelOnThatLoopbackPort) {
  testsupport::TempDir home;
  auto port = net::freeLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  // Both spellings, "--port N" and "--port=N", are tried one after the other on the same port.
  for (auto args : {std::vector<std::string>{"--port", std::to_string(*port)}, {"--port=" + std::to_string(*port)}}) {
    SCOPED_TRACE(args.front());
    Serving s = startServing(home.path(), args, {}, 3);
    const std::string prefix = "Private local control panel: http://127.0.0.1:" + std::to_string(*port) + "/#";
    EXPECT_TRUE(s.lines[2].starts_with(prefix)) << s.lines[2];
    EXPECT_EQ(testsupport::httpRequest("GET", "http://127.0.0.1:" + std::to_string(*port) + "/").status, 200);
    EXPECT_EQ(stop(s), 0);
  }
}

// A folder holding the fake llama-server, answering --version with `versionText`.
fs::path llamaFolder(const fs::path& root, const std::string& versionText) {
  fs::path dir = root / "llama.cpp" / "build" / "bin";
  fs::create_directories(dir);
  // The fake is copied next to its own fake-llama.json, so each folder can report a different
  // version.
  fs::copy_file(testsupport::binDir() / "llama-server", dir / "llama-server", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "fake-llama.json") << nlohmann::json{{"versionText", versionText}}.dump();
  return dir;
}

TEST(CommandLineTest, UsesTheUsersOwnLlamaCppOnlyAtThePinnedRelease) {
  testsupport::TempDir home;
  // A folder name outside ASCII with a space, as a user's profile folder may have, is shown and reported
  // as written.
  fs::path pinned = llamaFolder(home.path() / "Jos\xc3\xa9 \xc3\x9cnal", "version: 10107 (c0bc8591e)\nbuilt with gcc for x86_64-linux-gnu\n");
  fs::path other = llamaFolder(home.path() / "old", "version: 9000 (0123abcde)\nbuilt with gcc for x86_64-linux-gnu\n");

  struct Way {
    std::string label;
    std::vector<std::string> args, env;
  };
  // The last case names the pinned folder in the option and the wrong release in the environment.
  // The provider refuses that release, so it can serve only if the option wins.
  for (const auto& way : {Way{"option", {"--llama-dir", pinned.string()}, {}},
                          Way{"environment", {}, {"TESSARYN_LLAMA_DIR=" + pinned.string()}},
                          Way{"option over environment", {"--llama-dir", pinned.string()}, {"TESSARYN_LLAMA_DIR=" + other.string()}}}) {
    SCOPED_TRACE(way.label);
    Serving s = startServing(home.path(), way.args, way.env, 4);
    EXPECT_EQ(s.lines[3], "Using your own llama.cpp runtime (b10107) in " + pinned.string() + " instead of the pinned download.");
    auto m = s.lines[2].find("http://");
    ASSERT_NE(m, std::string::npos) << s.lines[2];
    std::string url = s.lines[2].substr(m);
    std::string host = url.substr(7, url.find('/', 7) - 7), token = url.substr(url.find('#') + 1);
    auto status = testsupport::httpRequest("GET", "http://" + host + "/api/status", {"Authorization: Bearer " + token});
    auto record = nlohmann::json::parse(status.body);
    EXPECT_EQ(record["userRuntime"], pinned.string());
    EXPECT_EQ(record["installed"], true);
    EXPECT_EQ(stop(s), 0);
  }

  struct Refusal {
    std::string label;
    fs::path folder;
    std::string expected;
  };
  // The home folder serves as the third case because it exists but has no llama-server directly in
  // it.
  for (const auto& r : {Refusal{"another release", other, "reports llama.cpp b9000 (0123abcde); this provider needs llama.cpp b10107 (c0bc8591e)"},
                        Refusal{"no such folder", home.path() / "missing", "does not exist"},
                        Refusal{"no llama-server", home.path(), "has no llama-server"}}) {
    SCOPED_TRACE(r.label);
    Finished run = runToEnd(home.path(), {"--llama-dir", r.folder.string()});
    // A refused runtime ends with status 1, distinct from the 2 of a usage error.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(r.expected), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Private local control panel"), std::string::npos) << "a refused runtime serves nothing";
  }
}

}  // namespace
