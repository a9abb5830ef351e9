#pragma once

// A bounded tail of the native runtime's standard error, for error reports. Errors: none.
// Thread-safety: every member may be called from any thread (one mutex).

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace residentclient {

// The last 8,192 bytes that the native runtime wrote to its standard error, kept so that a failure can
// be reported with what the runtime said last.
class DiagnosticTail {
 public:
  static constexpr std::size_t kLimit = 8192;

  // Appends `piece`, dropping the oldest bytes beyond the limit. Never fails.
  void Write(std::string_view piece);

  // The tail as printable text: each run of invalid UTF-8 becomes one "?", and control characters
  // other than tab and line feed (carriage returns included) and DEL are removed.
  std::string printable() const;

 private:
  mutable std::mutex mu_;  // guards data_
  std::string data_;
};

}  // namespace residentclient
