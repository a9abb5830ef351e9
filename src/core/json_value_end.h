#pragma once

// Finds where the first JSON value of a byte stream ends while the stream is still arriving, so that a
// reader can stop as soon as it holds a whole value instead of waiting for the end of the stream (which
// a peer may send late, or never). It looks at structure only: brackets, strings and their escapes, and
// where a literal or number stops. It does not validate; the caller decodes the bytes it marks (with
// firstValue), and for valid JSON those bytes decode exactly as the whole stream would. For malformed
// input it may mark an end early; the decoder then fails as it would have on the whole stream.
//
// Linear in the bytes fed, whatever the size of the pieces. Not thread-safe; one instance per stream.

#include <cstddef>
#include <optional>
#include <string_view>

namespace core {

class JsonValueEnd {
 public:
  // Takes the next bytes of the stream. Returns, once it is decided, the number of bytes from the start
  // of the stream that hold the first value (including the one following delimiter for a number or literal); the
  // same count for every later call. Nothing while the value may still go on.
  std::optional<std::size_t> feed(std::string_view bytes);

  // The count once decided, else nothing.
  std::optional<std::size_t> end() const { return end_; }

 private:
  enum class State { leading, structure, token };

  void step(char c);

  State state_ = State::leading;
  std::size_t seen_ = 0;   // bytes fed so far
  std::size_t depth_ = 0;  // open objects and arrays
  bool inString_ = false;
  bool escaped_ = false;
  std::optional<std::size_t> end_;
};

}  // namespace core
