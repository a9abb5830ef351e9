#include "platform/process.h"

#include <algorithm>

#include "platform/system_error.h"
#include "platform/windows/job.h"
#include "platform/windows/win.h"

namespace platform {

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: killed";
  return "exit status " + std::to_string(code);
}

namespace {

using windows::OwnedHandle;

using windows::kKilledExitCode;

std::string systemText(const std::string& what, DWORD err) {
  return what + ": " + windows::codeFromWin32(err).message();
}

// One argument quoted the way the C runtime's and CommandLineToArgvW's parsers read it back unchanged:
// backslashes are literal except before a quote, where they are doubled along with the quote's escape.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

// The UTF-16 environment block: entries each ended by a NUL, and one more NUL at the end.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& e : entries) {
    if (e.empty()) continue;
    block += windows::widen(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable handle for a child's standard stream; the parent closes its copy after the start.
core::Result<OwnedHandle> inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return core::fail(systemText("cannot pass a handle to the child", GetLastError()));
  }
  return OwnedHandle(dup);
}

struct Pipe {
  UniqueFd read, write;
};

// Neither end is inheritable; the child's end is made so on its own copy.
core::Result<Pipe> makePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return core::fail(systemText("cannot create pipe", GetLastError()));
  return Pipe{UniqueFd(windows::fromHandle(r)), UniqueFd(windows::fromHandle(w))};
}

// The child's handle list: it inherits these and nothing else, however many inheritable handles other
// threads hold at the moment.
class HandleList {
 public:
  bool set(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    initialized_ = true;
    return handles_.empty() || UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  ~HandleList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialized_ = false;
};

}  // namespace

core::Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec) {
  const std::string name = spec.program.string();
  std::wstring commandLine;
  appendQuoted(commandLine, spec.program.wstring());
  for (const auto& a : spec.args) appendQuoted(commandLine, windows::widen(a));
  std::wstring envBlock;
  if (spec.environment) envBlock = environmentBlock(*spec.environment);

  std::unique_ptr<Process> proc(new Process());
  OwnedHandle childEnds[3];
  const Stdio modes[3] = {spec.in, spec.out, spec.err};
  const DWORD stdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  bool usesConsole = false;
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && spec.errToOut) continue;
    switch (modes[i]) {
      case Stdio::inherit: {
        HANDLE own = GetStdHandle(stdIds[i]);
        usesConsole = true;
        if (own == nullptr || own == INVALID_HANDLE_VALUE) break;
        auto dup = inheritable(own);
        if (!dup) return core::fail(dup.error());
        childEnds[i] = std::move(*dup);
        break;
      }
      case Stdio::null: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        childEnds[i].reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                       OPEN_EXISTING, 0, nullptr));
        if (!childEnds[i].valid()) return core::fail(systemText("cannot open NUL", GetLastError()));
        break;
      }
      case Stdio::pipe: {
        auto p = makePipe();
        if (!p) return core::fail(p.error());
        UniqueFd& childSide = i == 0 ? p->read : p->write;
        auto dup = inheritable(windows::toHandle(childSide.get()));
        if (!dup) return core::fail(dup.error());
        childEnds[i] = std::move(*dup);
        if (i == 0) {
          proc->stdin_ = std::move(p->write);
        } else {
          (i == 1 ? proc->stdout_ : proc->stderr_) = std::move(p->read);
        }
        break;
      }
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childEnds[0].get();
  si.StartupInfo.hStdOutput = childEnds[1].get();
  si.StartupInfo.hStdError = spec.errToOut ? childEnds[1].get() : childEnds[2].get();
  std::vector<HANDLE> inherited;
  for (auto& end : childEnds) {
    if (end.valid() && std::find(inherited.begin(), inherited.end(), end.get()) == inherited.end()) inherited.push_back(end.get());
  }
  HandleList handleList;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  // Without its list the child would inherit every inheritable handle of the provider: refuse to start it.
  if (!handleList.set(inherited)) return core::fail(systemText("cannot start " + name, GetLastError()));
  si.lpAttributeList = handleList.get();
  flags |= EXTENDED_STARTUPINFO_PRESENT;
  // Tools run without a console window of their own unless they share the provider's console.
  if (!usesConsole) flags |= CREATE_NO_WINDOW;
  // Children that the provider ends itself do not take the console's Ctrl+C on their own.
  if (spec.ownProcessGroup || spec.contained) flags |= CREATE_NEW_PROCESS_GROUP;

  // A program given with a folder is run from exactly there; a bare name is looked up as the system does.
  const bool bare = !spec.program.has_parent_path();
  std::wstring dir = spec.workingDir.wstring();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(bare ? nullptr : spec.program.c_str(), commandLine.data(), nullptr, nullptr, !inherited.empty(),
                      flags, spec.environment ? envBlock.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                      &si.StartupInfo, &pi)) {
    return core::fail(systemText("cannot start " + name, GetLastError()));
  }
  OwnedHandle thread(pi.hThread);
  proc->handle_.reset(windows::fromHandle(pi.hProcess));
  proc->pid_ = static_cast<ProcessId>(pi.dwProcessId);
  proc->group_ = spec.ownProcessGroup;
  proc->contained_ = spec.contained;
  for (auto& end : childEnds) end.reset();

  // The child is placed in its jobs before it runs a single instruction, so nothing it starts can escape
  // them. The provider's job comes first: the child's own job then nests inside it.
  auto refuse = [&](core::Error err) -> core::Result<std::unique_ptr<Process>> {
    TerminateProcess(pi.hProcess, kKilledExitCode);
    proc->wait();
    return core::fail(std::move(err));
  };
  if (spec.contained) {
    if (auto placed = windows::assignToProviderJob(pi.hProcess); !placed) {
      return refuse(core::wrap("Cannot protect model process: ", placed.error()));
    }
  }
  if (spec.contained || spec.ownProcessGroup || spec.dieWithParent) {
    HANDLE job = windows::makeKillOnCloseJob();
    if (job == nullptr) return refuse(core::Error(systemText("cannot start " + name, GetLastError())));
    proc->job_.reset(windows::fromHandle(job));
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      DWORD err = GetLastError();
      core::Error why(systemText("cannot start " + name, err));
      return refuse(spec.contained ? core::wrap("Cannot protect model process: ", why) : why);
    }
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return refuse(core::Error(systemText("cannot start " + name, GetLastError())));
  }
  return proc;
}

Process::~Process() {
  killReg_.release();
  if (handle_.valid()) {
    kill();
    wait();
  }
}

void Process::kill() {
  std::lock_guard lock(mu_);
  if (reaped_ || !handle_.valid()) return;
  killed_ = true;
  // The job holds the child and everything it started; ending it ends them all.
  if (job_.valid()) {
    TerminateJobObject(windows::toHandle(job_.get()), kKilledExitCode);
  } else {
    TerminateProcess(windows::toHandle(handle_.get()), kKilledExitCode);
  }
}

void Process::reap(int status) {
  // Whatever the child left running in its job ends with it, as a process group's members do.
  if (job_.valid()) TerminateJobObject(windows::toHandle(job_.get()), kKilledExitCode);
  if (killed_ && status == static_cast<int>(kKilledExitCode)) {
    status_ = ExitStatus{-1, 9};
  } else {
    status_ = ExitStatus{status, 0};
  }
  reaped_ = true;
}

ExitStatus Process::wait() {
  std::lock_guard waitLock(waitMu_);
  {
    std::lock_guard lock(mu_);
    if (reaped_ || !handle_.valid()) return status_;
  }
  // The process handle keeps the process id reserved until it is closed, so kill() can never reach a
  // reused id meanwhile.
  WaitForSingleObject(windows::toHandle(handle_.get()), INFINITE);
  std::lock_guard lock(mu_);
  DWORD code = 0;
  GetExitCodeProcess(windows::toHandle(handle_.get()), &code);
  reap(static_cast<int>(code));
  return status_;
}

std::optional<ExitStatus> Process::tryWait() {
  std::unique_lock waitLock(waitMu_, std::try_to_lock);
  if (!waitLock.owns_lock()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (reaped_ || !handle_.valid()) return status_;
  if (WaitForSingleObject(windows::toHandle(handle_.get()), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(windows::toHandle(handle_.get()), &code);
  reap(static_cast<int>(code));
  return status_;
}

}  // namespace platform
