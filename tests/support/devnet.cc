#include "support/devnet.h"

#include <signal.h>

#include <thread>

#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace testsupport {

DevnetRun::DevnetRun(const std::string& network) : home_(homeDir_.path()) {
  platform::ProcessSpec spec;
  spec.program = binDir() / "tessaryn-devnet";
  spec.args = {"--home", home_.string(), "--network", network};
  spec.environment = std::vector<std::string>{"TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  spec.out = platform::Stdio::pipe;
  spec.errToOut = true;
  auto proc = platform::startProcess(spec);
  if (!proc) return;
  proc_ = std::move(*proc);
  out_ = proc_->takeStdout();
  const std::string marker = "Private local control panel: http://";
  for (int i = 0; i < 100; ++i) {
    std::string line = readLine(out_);
    if (line.empty() && !proc_->tryWait().has_value()) continue;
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
      std::string line = readLine(out_);
      if (line.empty() && proc_->tryWait()) return;
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
  });
}

DevnetRun::~DevnetRun() {
  if (proc_ && !proc_->tryWait()) interrupt();
  if (reader_.joinable()) reader_.join();  // ends with the devnet's output
}

std::string DevnetRun::post(const std::string& path, const std::string& body) {
  return httpRequest("POST", "http://" + host_ + path, {"Authorization: Bearer " + token_}, body).body;
}

nlohmann::json DevnetRun::status() {
  auto reply = httpRequest("GET", "http://" + host_ + "/api/status", {"Authorization: Bearer " + token_});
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
  return last;
}

int DevnetRun::childProcesses() const {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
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
        if (std::regex_search(lines_[i], m, pattern)) return lineMatch{i, {m.begin(), m.end()}};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

int DevnetRun::interrupt() {
  ::kill(proc_->pid(), SIGINT);
  return proc_->wait().code;
}

}  // namespace testsupport
