#pragma once

// A runtime tool's output, read while the tool runs: a bounded tail of the raw text for error reports, and
// the facts the provider decides on: how many layers the last offload report put on the GPU and how much
// model weight each device holds, which prove that a model runs on the GPU rather than silently on the CPU.
// LogCopier feeds a log from a child's pipe on a thread of its own. Memory stays bounded whatever the tool
// prints.
//
// Thread-safety: a RuntimeLog may be used from any thread. A LogCopier belongs to one owner, who calls
// finish() (or destroys it) from one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd.h"

namespace provider {

// The captured output of one runtime tool (standard output and standard error together): a bounded tail
// of the raw text, and a line-by-line reading of the offload report and of the model weight buffers per
// device. Thread-safe; writes never fail, so the child is never blocked or failed by its output.
class RuntimeLog {
 public:
  // Takes `bytes` in; always reports all of them written.
  std::size_t Write(std::string_view bytes);
  // A copy of the captured tail.
  std::string text() const;
  // Whether the last offload report placed every layer (more than none) on the GPU and `device` holds
  // model weights.
  bool gpuReady(const std::string& device) const;
  // "Vulkan0: 29/29 layers offloaded; 1050.25 MiB of model weights on this device".
  std::string summary(const std::string& device) const;
  // Drops the captured text and discards all later output; the analysis stays readable.
  void clear();

 private:
  void analyse(std::string line);

  mutable std::mutex mu_;  // guards b_, pending_, layers_, total_, sawOffload_, buffers_ and discard_
  std::string b_;
  std::string pending_;
  int64_t layers_ = 0;
  int64_t total_ = 0;
  bool sawOffload_ = false;
  std::map<std::string, double> buffers_;
  bool discard_ = false;
};

// Copies what a child writes into one pipe into a log, on a thread of its own, until the pipe ends or
// finish() is called.
class LogCopier {
 public:
  LogCopier(platform::UniqueFd pipe, std::shared_ptr<RuntimeLog> log);
  ~LogCopier();
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // Takes in what the pipe still holds without waiting for more, then stops the thread. Called once the
  // child has ended, it captures everything the child wrote even if another process keeps the pipe open.
  void finish();

 private:
  void run();

  platform::UniqueFd pipe_;
  platform::UniqueFd wake_;  // an eventfd that finish() signals
  std::shared_ptr<RuntimeLog> log_;
  std::jthread thread_;
};

}  // namespace provider
