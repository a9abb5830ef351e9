#pragma once

// A runtime tool's running process (the local model server, the RPC server) for the length of one
// session: a waiter thread takes its end result, runs `onExit` and posts the result exactly once into a
// queue of one, so the post never blocks. Destroying it ends the session's hold on the process however the
// session ends: unless someone already took the end result, the process is killed and its end received;
// then the waiter is joined. The process must already be contained (platform::protectCommand).
//
// Thread-safety: `exits` may be received from by one other thread; whoever takes the result sets
// `exited` before the object is destroyed, on the destroying thread's side of a join or channel.

#include <functional>
#include <memory>
#include <thread>

#include "core/sync.h"
#include "platform/process.h"

namespace provider {

class RuntimeProcess {
 public:
  explicit RuntimeProcess(std::unique_ptr<platform::Process> process, std::function<void()> onExit = {});
  ~RuntimeProcess();

  // Ends the hold as the destructor does; later calls do nothing.
  void stop();
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  core::Channel<platform::ExitStatus> exits{1};
  bool exited = false;

 private:
  std::unique_ptr<platform::Process> process_;
  std::jthread waiter_;
};

}  // namespace provider
