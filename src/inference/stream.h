#pragma once

// Reading a streamed chat completion (server-sent events) into an answer, under hard caps on what it may
// cost.
//
// Contract: errors are values; the caps are the constants below. Thread-safety: a StreamReader belongs to
// one thread; ReadStream keeps no state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace inference {

// Hard caps on what one streamed chat completion may cost the provider.
inline constexpr std::size_t kStreamReadLimit = 1'048'577;  // bytes read at most; one past the allowed size
inline constexpr std::size_t kStreamByteLimit = 1'048'576;  // bytes of lines the stream may hold
inline constexpr std::size_t kLineLimit = 65'536;           // bytes of one line, without its line feed
inline constexpr std::size_t kAnswerLimit = 12'000;         // bytes of answer text
inline constexpr int64_t kTokenCountLimit = 1'024;          // largest believable reported token count

// Receives the whole answer accumulated so far (not the latest piece) each time it grew. Called on the
// reading thread; it must return quickly and never block.
using Progress = std::function<void(const std::string& answer)>;

struct StreamAnswer {
  std::string answer;
  // The latest "completion_tokens" the server reported, if it reported one.
  std::optional<int64_t> completionTokens;
};

// Reads a chat completion sent as server-sent events, piece by piece as the body arrives. Each event's
// data is a completion chunk; text of choice 0 is appended to the answer; the event "[DONE]" completes the
// stream. Once feed or end has returned an answer or an error, the reader is finished and takes no more
// input.
class StreamReader {
 public:
  explicit StreamReader(Progress progress = {});

  // Takes the next bytes of the body. Returns the answer once the stream completed, nothing while more is
  // needed, or the error that ended the stream. Input beyond the read limit is treated as the end of the
  // body.
  core::Result<std::optional<StreamAnswer>> feed(const core::Context& ctx, std::string_view bytes);

  // The body ended, by a failed read when `readFailed`.
  core::Result<StreamAnswer> end(const core::Context& ctx, bool readFailed);

 private:
  enum class Step { more, complete };
  core::Result<Step> line(const core::Context& ctx, std::string_view raw);
  core::Result<Step> dispatch();
  core::Result<void> apply(std::string_view text);

  Progress progress_;
  std::size_t read_ = 0;     // bytes taken from the body
  std::size_t counted_ = 0;  // line bytes counted against the stream limit
  std::string partial_;      // the current line, up to its line feed
  std::string pending_;      // data of the event being assembled
  StreamAnswer result_;
};

// A source of bytes such as a response body: fills the buffer and returns how many bytes it put there,
// 0 at the end, or the error that stopped reading.
using ByteReader = std::function<core::Result<std::size_t>(std::span<char> buffer)>;

// Reads a whole streamed chat completion from `body` (see StreamReader).
core::Result<StreamAnswer> ReadStream(const core::Context& ctx, const ByteReader& body, const Progress& progress);

}  // namespace inference
