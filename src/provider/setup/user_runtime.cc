/*
 * Decides whether a folder chosen by the user holds the llama.cpp build this provider needs.
 * verifyUserRuntime checks the folder and program on disk, runs the program with --version under a
 * time limit, and passes the collected output to checkLlamaVersion, which compares build number
 * and commit with the pinned ones.
 */
#include "provider/setup/user_runtime.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "core/path_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "provider/gpu/devices.h"
#include "provider/gpu/runtime_log.h"
#include "provider/gpu/tools.h"

namespace provider {

namespace {

// A real llama-server loads its GPU backends before it prints the version: generous, but bounded.
constexpr auto kVersionLimit = std::chrono::seconds(30);

// Capital letters do not count as hex digits here, and an empty string is refused explicitly
// because the search would find nothing wrong with it.
bool hexDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The commit hashes match when the shorter (at least 7 digits) begins the longer.
bool sameCommit(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return a.size() >= 7 && b.starts_with(a);
}

std::string pinnedText() { return std::string(kLlamaRelease) + " (" + kLlamaCommit + ")"; }

}  // namespace

// Goes line by line because other log output may surround the version. Lines that do not parse are
// passed over, and the first well-formed one decides: "version: 4567 (abc1234)" yields build 4567
// and commit "abc1234", then either a match or an error.
core::Result<std::string> checkLlamaVersion(std::string_view output) {
  constexpr std::string_view prefix = "version: ";
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // After the last line `start` is put one past the size, which ends the loop; a final line
    // without a newline is still examined.
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    // "<build> (<commit>)"
    std::size_t open = line.find(" (");
    if (open == std::string_view::npos || !line.ends_with(')')) continue;
    int build = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + open, build);
    std::string_view commit = line.substr(open + 2, line.size() - open - 3);
    // Parsing must stop exactly at the blank before the bracket, so "45x (abc1234)" is not taken
    // for build 45.
    if (ec != std::errc() || ptr != line.data() + open || !hexDigits(commit)) continue;
    std::string found = "b" + std::to_string(build) + " (" + std::string(commit) + ")";
    if (build != kLlamaBuild || !sameCommit(commit, kLlamaCommit)) {
      return core::fail("llama-server reports llama.cpp " + found + "; this provider needs llama.cpp " + pinnedText());
    }
    return found;
  }
  return core::fail("llama-server --version reported no version; this provider needs llama.cpp " + pinnedText());
}

core::Result<std::filesystem::path> verifyUserRuntime(const core::Context& ctx, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(dir, ec);
  // An empty path is refused explicitly, so that it cannot come to stand for the current folder.
  if (ec || dir.empty()) return core::fail("The llama.cpp folder \"" + core::utf8Of(dir) + "\" is not a valid path");
  folder = folder.lexically_normal();
  auto folderInfo = platform::statPath(folder);
  if (!folderInfo || folderInfo->type != platform::FileType::directory) {
    return core::fail("The llama.cpp folder " + core::utf8Of(folder) + " does not exist");
  }
  const std::filesystem::path program = folder / kLlamaServerExe;
  auto programInfo = platform::statPath(program);
  if (!programInfo || programInfo->type != platform::FileType::regular) {
    return core::fail("The llama.cpp folder " + core::utf8Of(folder) + " has no " + kLlamaServerExe);
  }
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.environment = modelEnvironment(processEnvironment());
  spec.out = platform::Stdio::pipe;
  // Both output streams share one pipe, so the version line is found whichever of them the program
  // prints it to.
  spec.errToOut = true;
  auto proc = platform::startProcess(spec);
  if (!proc) return core::fail(proc.error());
  auto log = std::make_shared<RuntimeLog>();
  LogCopier copier((*proc)->takeStdout(), log);
  // The bounded context ends on Stop or after kVersionLimit. It is tied to the process before
  // wait(), which takes no limit of its own.
  auto bounded = core::withTimeout(ctx, kVersionLimit);
  (*proc)->killWhenDone(bounded.ctx);
  platform::ExitStatus status = (*proc)->wait();
  // Finish the copier before reading the log below, so that the text being searched is complete.
  copier.finish();
  // A failed run is refused even if it printed the right version first.
  if (!status.success()) {
    return core::fail(core::utf8Of(program) + " --version: " + status.text() + "; this provider needs llama.cpp " + pinnedText());
  }
  auto version = checkLlamaVersion(log->text());
  if (!version) return core::fail(version.error());
  // The caller gets the absolute, normalised folder; the version text serves only as a check.
  return folder;
}

}  // namespace provider
