#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace fakes::rpc {

// Appends one JSON object per line to the file named by TESSARYN_FAKE_RPC_RECORD (nothing when unset),
// flushed at once so that a test can read it while the server runs.
class Recorder {
 public:
  explicit Recorder(const char* path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void write(const nlohmann::json& line);
  // Whether lines go anywhere: what only the record needs is worked out only then.
  bool recording() const { return file_ != nullptr; }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace fakes::rpc
