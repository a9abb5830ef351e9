#include "support/devnet.h"

#include <signal.h>

#include <thread>

#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace testsupport {

DevnetRun::DevnetRun() : home_(binDir().parent_path() / "devnet" / "home") {
  platform::ProcessSpec spec;
  spec.program = binDir() / "tessaryn-devnet";
  spec.args = {"--fresh"};
  spec.environment = std::vector<std::string>{"TESSARYN_NO_BROWSER=1", "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  spec.out = platform::Stdio::pipe;
  auto proc = platform::startProcess(spec);
  if (!proc) return;
  proc_ = std::move(*proc);
  out_ = proc_->takeStdout();
  const std::string marker = "Private local control panel: http://";
  for (int i = 0; i < 100; ++i) {
    std::string line = readLine(out_);
    if (line.empty() && !proc_->tryWait().has_value()) continue;
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + marker.size());
    auto hash = rest.find("/#");
    host_ = rest.substr(0, hash);
    token_ = rest.substr(hash + 2);
    break;
  }
  // The devnet keeps logging; drain it so it never blocks on a full pipe.
  drain_ = std::jthread([this] {
    char buf[4096];
    while (read(out_.get(), buf, sizeof buf) > 0) {
    }
  });
}

DevnetRun::~DevnetRun() {
  if (proc_ && !proc_->tryWait()) interrupt();
  if (drain_.joinable()) drain_.join();  // ends with the devnet's output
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

int DevnetRun::interrupt() {
  ::kill(proc_->pid(), SIGINT);
  return proc_->wait().code;
}

}  // namespace testsupport
