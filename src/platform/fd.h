#pragma once

// UniqueFd: ownership of one open operating-system handle (a file, pipe or socket descriptor).
//
// Contract: the object closes what it holds when destroyed or reset; moving transfers ownership. The
// handle's value is opaque outside src/platform: code elsewhere only passes it back to platform calls.
// Closing reports nothing here; use closeFile (files.h) where the close's own error matters.
// Thread-safety: none; one owner at a time, like any value.

#include <cstdint>
#include <utility>

namespace platform {

#ifdef _WIN32
// The raw value of an open handle: a HANDLE (file, pipe, event) or a SOCKET on Windows, both pointer-sized.
// INVALID_HANDLE_VALUE and INVALID_SOCKET are both all ones.
using NativeHandle = std::intptr_t;
#else
// The raw value of an open handle: a descriptor number on POSIX systems.
using NativeHandle = int;
#endif
inline constexpr NativeHandle kInvalidHandle = -1;

// Closes `handle`, ignoring the result (the handle is gone either way).
void closeHandle(NativeHandle handle) noexcept;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeHandle fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, kInvalidHandle)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, kInvalidHandle);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  NativeHandle get() const { return fd_; }
  bool valid() const { return fd_ != kInvalidHandle; }
  NativeHandle release() { return std::exchange(fd_, kInvalidHandle); }
  void reset(NativeHandle fd = kInvalidHandle) {
    if (fd_ != kInvalidHandle) closeHandle(fd_);
    fd_ = fd;
  }

 private:
  NativeHandle fd_ = kInvalidHandle;
};

}  // namespace platform
