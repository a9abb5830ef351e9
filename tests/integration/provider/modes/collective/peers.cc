/*
 * Gives the collective tests loopback sockets and a way to find and kill the processes that run a
 * given program. The process functions exist twice, over the Windows process snapshot and over
 * /proc, and both lookups return an empty list when the process table cannot be read.
 */
#include "peers.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <signal.h>
#endif

#include <filesystem>
#include <stdexcept>

#include "net/tcp.h"

namespace collectivetest {

Listener::Listener() {
  // A failure throws, so a constructed Listener has an open socket and its port.
  auto listener = net::listenLoopback(8);
  if (!listener) throw std::runtime_error("cannot listen on the loopback interface");
  fd_ = std::move(listener->fd);
  port_ = listener->port;
}

platform::UniqueFd Listener::accept(std::chrono::milliseconds timeout) { return testsupport::acceptWithin(fd_.get(), timeout); }

// The temporary Listener goes at the end of the statement and closes its socket, which leaves a
// port number that was free a moment ago. Nothing reserves it after that.
uint16_t unusedPort() { return Listener().port(); }

#ifdef _WIN32
// Processes are listed through a snapshot of the system's process table, and each one's program is
// asked of the process itself.
std::vector<platform::ProcessId> processesOf(const std::filesystem::path& program) {
  std::vector<platform::ProcessId> pids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    // Some processes cannot be opened, such as protected ones or ones that have just ended; they
    // are passed over.
    if (process == nullptr) continue;
    wchar_t name[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(name));
    bool ran = QueryFullProcessImageNameW(process, 0, name, &size) != 0;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so its exit code is
    // needed to tell that it is gone.
    bool alive = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    std::error_code ec;
    // equivalent compares the files themselves, so letter case and short path names do not matter.
    // With ec it returns false on an error and does not throw.
    if (ran && alive && std::filesystem::equivalent(std::filesystem::path(std::wstring(name, size)), program, ec)) {
      pids.push_back(static_cast<platform::ProcessId>(entry.th32ProcessID));
    }
  }
  CloseHandle(snapshot);
  return pids;
}

bool killProcess(platform::ProcessId pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  bool ended = TerminateProcess(process, 1) != 0;
  CloseHandle(process);
  return ended;
}
#else
std::vector<platform::ProcessId> processesOf(const std::filesystem::path& program) {
  std::vector<platform::ProcessId> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    // Entries that are not processes have no exe link, and those of other users may be unreadable;
    // both end in linkError. The paths are compared as text and the kernel gives a resolved one,
    // so program must be absolute and free of symlinks.
    if (linkError || exe != program) continue;
    try {
      pids.push_back(static_cast<platform::ProcessId>(std::stoi(entry.path().filename().string())));
    } catch (const std::exception&) {
      // "self" and "thread-self" name this process, which does not run the program.
    }
  }
  return pids;
}

bool killProcess(platform::ProcessId pid) { return ::kill(pid, SIGKILL) == 0; }
#endif

}  // namespace collectivetest
