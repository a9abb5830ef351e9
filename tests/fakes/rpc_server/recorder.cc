/*
 * Writes and flushes under one mutex, so lines from several threads stay whole; with no path or a
 * failed open, write does nothing.
 */
#include "fakes/rpc_server/recorder.h"

namespace fakes::rpc {

Recorder::Recorder(const char* path) {
  if (path != nullptr && *path != '\0') file_ = std::fopen(path, "a");
}

Recorder::~Recorder() {
  if (file_ != nullptr) std::fclose(file_);
}

void Recorder::write(const nlohmann::json& line) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  std::string text = line.dump();
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace fakes::rpc
