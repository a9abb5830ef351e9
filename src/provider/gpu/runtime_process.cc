/*
 * Ties a process to a waiter thread: the waiter posts the end result only after onExit has
 * returned, and stop kills and receives before joining, unless the result was already taken.
 */
#include "provider/gpu/runtime_process.h"

namespace provider {

RuntimeProcess::RuntimeProcess(std::unique_ptr<platform::Process> process, std::function<void()> onExit)
    : process_(std::move(process)) {
  waiter_ = std::jthread([this, onExit = std::move(onExit)] {
    auto status = process_->wait();
    if (onExit) onExit();
    exits.trySend(status);
  });
}

RuntimeProcess::~RuntimeProcess() { stop(); }

void RuntimeProcess::stop() {
  if (!exited) {
    process_->kill();
    (void)exits.receive();
    exited = true;
  }
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace provider
