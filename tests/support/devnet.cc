/*
 * Starts a devnet process, learns its control address and token from its console, and then drives
 * it over HTTP and signals. The constructor reads the console itself until the panel line appears,
 * then hands the pipe to a reader thread that appends to lines_ under the mutex. The status and
 * line waits poll until a deadline, while the process checks scan /proc. A failed start leaves
 * host_ empty, so callers check started() before using the control API.
 */
#include "support/devnet.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <thread>

#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace testsupport {

namespace {

// The next console line of the devnet, without the carriage return that a Windows program's console
// output ends its lines with.
std::string consoleLine(const platform::UniqueFd& out) {
  std::string line = readLine(out);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Processes whose command line mentions `text`, other than this one.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes, and testing that first keeps std::stoi from throwing on
    // entries such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by NUL bytes, so `text` has to lie within a single
    // argument to be found.
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

DevnetRun::DevnetRun(const std::string& network)
    // A home with a space and letters beyond ASCII, as many users' profile folders have.
    : home_(homeDir_.path() / "José Ünal") {
  platform::ProcessSpec spec;
  spec.program = binDir() / "tessaryn-devnet";
  spec.args = {"--home", home_.string(), "--network", network};
  std::vector<std::string> environment = {"TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  // An empty variable counts as unset and leaves the Linux settings in place.
  if (const char* dir = std::getenv("TESSARYN_DEVNET_DIR"); dir != nullptr && *dir != '\0') {
    windows_ = true;
    spec.args = {"--dir", dir, "--fresh"};
    environment = {"TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin"};
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH", "USER", "HOME", "LANG", "LC_ALL"}) {
      // A variable that is unset here stays unset for the child instead of being passed as empty.
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
  }
  spec.environment = environment;
  spec.out = platform::Stdio::pipe;
  // Errors share the one pipe, so a single reader sees both streams.
  spec.errToOut = true;
  auto proc = platform::startProcess(spec);
  if (!proc) return;
  proc_ = std::move(*proc);
  out_ = proc_->takeStdout();
  const std::string marker = "Private local control panel: http://";
  for (int i = 0; i < 100; ++i) {
    std::string line = consoleLine(out_);
    // A blank line from a running process is skipped, but it still uses up one of the 100 tries.
    if (line.empty() && !proc_->tryWait().has_value()) continue;
    // No lock is needed yet, because the reader thread starts only after this loop.
    lines_.push_back(line);
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + marker.size());
    auto hash = rest.find("/#");
    host_ = rest.substr(0, hash);
    token_ = rest.substr(hash + 2);
    break;
  }
  // The devnet keeps logging; its lines are kept for the tests and it never blocks on a full pipe.
  reader_ = std::jthread([this] {
    for (;;) {
      std::string line = consoleLine(out_);
      // A blank line can be ordinary output, so it ends the reader only when the process has
      // exited too.
      if (line.empty() && proc_->tryWait()) return;
      // Taken only after the read has returned, so a quiet devnet does not hold up console(),
      // lineCount() or waitLine().
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
  });
}

DevnetRun::~DevnetRun() {
  // Has to come before the join: the reader returns only once the process has exited. proc_ is
  // null when the start failed.
  if (proc_ && !proc_->tryWait()) interrupt();
  if (reader_.joinable()) reader_.join();  // ends with the devnet's output
}

std::string DevnetRun::post(const std::string& path, const std::string& body) {
  return httpRequest("POST", "http://" + host_ + path, {"Authorization: Bearer " + token_}, body).body;
}

nlohmann::json DevnetRun::status() {
  auto reply = httpRequest("GET", "http://" + host_ + "/api/status", {"Authorization: Bearer " + token_});
  // With exceptions off, a reply that is not JSON gives a discarded value, which waitStatus()
  // rejects by its is_object() test and polls again.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

nlohmann::json DevnetRun::waitStatus(const std::function<bool(const nlohmann::json&)>& done,
                                     std::chrono::milliseconds bound, std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = status();
    if (last.is_object() && done(last)) return last;
    std::this_thread::sleep_for(every);
  }
  // After a timeout this record may not satisfy `done`, and it is null if no poll took place, so
  // callers check what they get.
  return last;
}

int DevnetRun::childProcesses() const {
  // Under Wine every process runs the Wine loader; its command line names the Windows program, which for
  // the provider's children lies in the profile's data folder.
  if (windows_) return static_cast<int>(processesMentioning("\\AppData\\Local\\Tessaryn\\").size());
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    // Position 0 makes this a prefix test. Entries without a readable exe link, including those
    // that are not processes, are passed over.
    if (!linkError && exe.string().rfind(home_.string(), 0) == 0) ++count;
  }
  return count;
}

std::string DevnetRun::console() {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

std::size_t DevnetRun::lineCount() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::optional<DevnetRun::lineMatch> DevnetRun::waitLine(const std::regex& pattern, std::size_t from,
                                                        std::chrono::milliseconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = from; i < lines_.size(); ++i) {
        std::smatch m;
        // The groups are copied into strings under the lock, because the match points into
        // lines_[i], which the reader may move when it appends.
        if (std::regex_search(lines_[i], m, pattern)) return lineMatch{i, {m.begin(), m.end()}};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool DevnetRun::noChildProcessWithin(std::chrono::milliseconds bound) const {
  // The pause sits in the loop's step, so the first count happens at once, even with a bound of
  // zero.
  for (auto end = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (childProcesses() == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

void DevnetRun::killProvider() {
  for (pid_t pid : processesMentioning(windows_ ? "tessaryn-provider-" : "tessaryn-provider-devnet")) {
    // Only the devnet's own provider: the direct child of the devnet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain some, so the last one marks
    // its end. From "812 (a) b) S 640 1", the rest is "S 640 1": state S, parent 640.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == proc_->pid()) ::kill(pid, SIGKILL);
  }
  // The devnet ends when its provider does.
  proc_->wait();
}

void DevnetRun::reportStart(const std::string& mode, const std::string& phase,
                            std::chrono::steady_clock::time_point since) const {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - since;
  std::printf("devnet (%s program): %s mode from Start to \"%s\" in %.1f s\n", windows_ ? "Windows" : "Linux",
              mode.c_str(), phase.c_str(), took.count());
  std::fflush(stdout);
}

int DevnetRun::interrupt() {
  ::kill(proc_->pid(), SIGINT);
  return proc_->wait().code;
}

}  // namespace testsupport
