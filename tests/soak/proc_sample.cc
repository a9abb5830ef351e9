/*
 * Reads /proc to measure one process and to find those that belong to it. A read can race with a
 * process exiting, so directory and link errors go into error codes and leave empty or partial
 * results. The process search first records the parent and program of the numeric entries, then
 * judges them from that snapshot.
 */
#include "soak/proc_sample.h"

#include <fstream>
#include <set>
#include <sstream>

namespace soak {

namespace fs = std::filesystem;

namespace {

int countEntries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The parent of a process from /proc/<pid>/stat (the field after the parenthesised name); 0 when gone.
pid_t parentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name may itself hold parentheses: in "7 (a) b) S 3" the last one closes it, and skipping
  // two characters leaves state S and parent 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

ProcSample sampleProcess(pid_t pid) {
  ProcSample s;
  const fs::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);) {
    // A zombie has no VmRSS line, so ok stays false and it reads as gone.
    if (line.rfind("VmRSS:", 0) == 0) {
      s.rssKiB = std::stol(line.substr(6));
      s.ok = true;
    }
  }
  if (!s.ok) return {};
  s.threads = countEntries(dir / "task");
  s.fds = countEntries(dir / "fd");
  return s;
}

std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    auto target = fs::read_symlink(it->path(), linkError);
    out[std::stoi(it->path().filename().string())] = linkError ? "?" : target.string();
  }
  return out;
}

std::vector<std::string> descendants(pid_t pid, const fs::path& folder) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> exe;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = std::stoi(name);
    parent[p] = parentOf(name);
    std::error_code linkError;
    exe[p] = fs::read_symlink(it->path() / "exe", linkError).string();
  }
  std::vector<std::string> found;
  const std::string prefix = folder.string();
  for (const auto& [p, pp] : parent) {
    if (p == pid) continue;
    // An empty folder would be a prefix of every path, so it is ruled out first.
    bool below = !prefix.empty() && exe[p].rfind(prefix, 0) == 0;
    std::set<pid_t> seen;
    // With parents 30 to 20 to 10 and pid 10, process 30 climbs to 20, then 10, and counts. The
    // seen set ends a loop that reused process numbers could form in the snapshot.
    for (pid_t up = pp; !below && up > 1 && seen.insert(up).second; up = parent.count(up) ? parent[up] : 0) {
      below = up == pid;
    }
    if (below) found.push_back(std::to_string(p) + " " + exe[p]);
  }
  return found;
}

}  // namespace soak
