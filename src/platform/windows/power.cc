#include "platform/power.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/system_error.h"
#include "platform/windows/win.h"

namespace platform {

namespace {

// The power manager's callback registration (powrprof.dll, Windows 8 on). MinGW-w64's headers declare
// neither the function nor its parameter block, so both are spelled here as the system documents them,
// and the function is looked up at run time: a system without it gives no notice rather than refusing to
// start the program.
using NotifyRoutine = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct NotifySubscribeParameters {
  NotifyRoutine callback;
  PVOID context;
};
constexpr DWORD kNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK
constexpr ULONG kResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC: every resume
constexpr ULONG kResumeSuspend = 0x7;     // PBT_APMRESUMESUSPEND: a resume the user caused
using RegisterFn = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, HPOWERNOTIFY* registration);
using UnregisterFn = DWORD(WINAPI*)(HPOWERNOTIFY registration);

struct PowerFunctions {
  RegisterFn registerFn = nullptr;
  UnregisterFn unregisterFn = nullptr;
};

const PowerFunctions& powerFunctions() {
  static const PowerFunctions found = [] {
    PowerFunctions f;
    HMODULE dll = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return f;
    // The library stays loaded for the process's life: registrations call into it.
    f.registerFn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "PowerRegisterSuspendResumeNotification")));
    f.unregisterFn = reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "PowerUnregisterSuspendResumeNotification")));
    if (f.registerFn == nullptr || f.unregisterFn == nullptr) f = {};
    return f;
  }();
  return found;
}

// The callbacks by registration number. The system is handed the number, never a pointer, so a
// notification that is still on its way when a registration ends finds nothing instead of freed memory;
// the lock also makes the destructor wait for a callback that is running.
std::mutex subscribersMu;
std::map<uintptr_t, std::function<void()>> subscribers;  // guarded by subscribersMu
uintptr_t nextSubscriber = 1;                            // guarded by subscribersMu

ULONG CALLBACK onPowerEvent(PVOID context, ULONG type, PVOID) {
  if (type != kResumeAutomatic && type != kResumeSuspend) return ERROR_SUCCESS;
  std::lock_guard lock(subscribersMu);
  auto it = subscribers.find(reinterpret_cast<uintptr_t>(context));
  if (it != subscribers.end()) it->second();
  return ERROR_SUCCESS;
}

}  // namespace

struct ResumeNotifications::State {
  uintptr_t id = 0;
  // The parameter block stays where the system was told it is for as long as the registration lives.
  NotifySubscribeParameters parameters{};
  HPOWERNOTIFY handle = nullptr;

  ~State() {
    if (handle != nullptr) powerFunctions().unregisterFn(handle);
    std::lock_guard lock(subscribersMu);
    subscribers.erase(id);
  }
};

core::Result<ResumeNotifications> ResumeNotifications::subscribe(std::function<void()> onResume) {
  const auto& power = powerFunctions();
  if (power.registerFn == nullptr) return ResumeNotifications(nullptr);
  auto state = std::make_unique<State>();
  {
    std::lock_guard lock(subscribersMu);
    state->id = nextSubscriber++;
    subscribers.emplace(state->id, std::move(onResume));
  }
  state->parameters = {onPowerEvent, reinterpret_cast<PVOID>(state->id)};
  DWORD err = power.registerFn(kNotifyCallback, &state->parameters, &state->handle);
  if (err != ERROR_SUCCESS) {
    state->handle = nullptr;
    return core::fail(systemError("register for resume notifications", windows::codeFromWin32(err)));
  }
  return ResumeNotifications(std::move(state));
}

ResumeNotifications::ResumeNotifications(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResumeNotifications::ResumeNotifications(ResumeNotifications&&) noexcept = default;
ResumeNotifications& ResumeNotifications::operator=(ResumeNotifications&&) noexcept = default;
ResumeNotifications::~ResumeNotifications() = default;

}  // namespace platform
