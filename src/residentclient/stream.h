#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace residentclient {

// A byte stream that frames are read from: a pipe of the native runtime, or a message in memory.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the stream has ended.
  virtual core::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A byte sink that frames are written to.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes up to `n` bytes of `buf`; returns how many were taken.
  virtual core::Result<std::size_t> write(const char* buf, std::size_t n) = 0;
};

// A stream that ended before its first byte.
const core::Error& endOfStream();
// A stream that ended in the middle of what had to be read.
const core::Error& unexpectedEnd();
// A sink that took nothing and reported no error.
const core::Error& shortWrite();

// Fills `buf` with exactly `n` bytes: endOfStream() when the stream ends before the first of them,
// unexpectedEnd() when it ends later, the reader's error unchanged otherwise.
core::Result<void> readFull(ByteReader& in, char* buf, std::size_t n);

// Writes all of `bytes`, returning the sink's first error, or shortWrite() for a write of nothing.
core::Result<void> writeFull(ByteWriter& out, std::string_view bytes);

// A file descriptor that this object borrows (a pipe end owned elsewhere).
class fdReader final : public ByteReader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class fdWriter final : public ByteWriter {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  core::Result<std::size_t> write(const char* buf, std::size_t n) override;

 private:
  int fd_;
};

// Reads from bytes in memory, which must outlive the reader.
class memoryReader final : public ByteReader {
 public:
  explicit memoryReader(std::string_view bytes) : rest_(bytes) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string_view rest_;
};

}  // namespace residentclient
