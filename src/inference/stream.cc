/*
 * Turns the raw bytes of a server-sent event body into one answer. feed cuts the bytes into lines,
 * line gathers the "data:" payloads in pending_, a blank line makes dispatch pass the event to
 * apply, and apply adds its text to result_. ReadStream drives this with a fixed buffer until feed
 * or end yields an answer or an error. partial_ carries an unfinished line from one call to the
 * next, and result_ is moved out on completion, so a reader serves one stream.
 */
#include "inference/stream.h"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_reader.h"
#include "core/utf8.h"

namespace inference {

namespace {

using json = nlohmann::json;

constexpr const char* kInvalidStream = "invalid inference stream";

// The member `name` of `object` unless it is absent or null.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// What one completion chunk contributes, decoded and type-checked before any of it is used.
struct Chunk {
  std::optional<int64_t> completionTokens;
  bool countOutOfRange = false;
  // These views point into the parsed event, so a Chunk must not outlive the json it was decoded
  // from.
  std::vector<std::string_view> texts;  // contents of choice 0, in order
};

core::Result<Chunk> decodeChunk(const json& event) {
  if (!event.is_object() || member(event, "error") != nullptr) return core::fail(kInvalidStream);
  Chunk chunk;
  if (const json* usage = member(event, "usage")) {
    if (!usage->is_object()) return core::fail(kInvalidStream);
    if (const json* count = member(*usage, "completion_tokens")) {
      if (!count->is_number_integer()) return core::fail(kInvalidStream);
      bool inRange = count->is_number_unsigned() ? count->get<uint64_t>() <= static_cast<uint64_t>(kTokenCountLimit)
                                                 : count->get<int64_t>() >= 0 && count->get<int64_t>() <= kTokenCountLimit;
      if (inRange) {
        chunk.completionTokens = count->get<int64_t>();
      } else {
        // Only noted here, so that a malformed "choices" in the same chunk is still reported
        // first, as an invalid stream; apply turns the flag into its own error.
        chunk.countOutOfRange = true;
      }
    }
  }
  if (const json* choices = member(event, "choices")) {
    if (!choices->is_array()) return core::fail(kInvalidStream);
    for (const json& choice : *choices) {
      if (choice.is_null()) continue;
      if (!choice.is_object()) return core::fail(kInvalidStream);
      const json* index = member(choice, "index");
      if (index != nullptr && !index->is_number_integer()) return core::fail(kInvalidStream);
      const json* delta = member(choice, "delta");
      if (delta == nullptr) continue;
      if (!delta->is_object()) return core::fail(kInvalidStream);
      const json* content = member(*delta, "content");
      if (content == nullptr) continue;
      if (!content->is_string()) return core::fail(kInvalidStream);
      // Only the first choice is the answer; the server is asked for one, so others are ignored.
      if (index == nullptr || *index == 0) chunk.texts.push_back(content->get_ref<const std::string&>());
    }
  }
  return chunk;
}

}  // namespace

StreamReader::StreamReader(Progress progress) : progress_(std::move(progress)) {}

core::Result<std::optional<StreamAnswer>> StreamReader::feed(const core::Context& ctx, std::string_view bytes) {
  // read_ never passes the limit, so the subtraction cannot wrap. With 1,048,000 bytes read, a
  // piece of 1,000 is cut to 577.
  bool atLimit = bytes.size() >= kStreamReadLimit - read_;
  if (atLimit) bytes = bytes.substr(0, kStreamReadLimit - read_);
  read_ += bytes.size();
  while (!bytes.empty()) {
    auto lf = bytes.find('\n');
    std::size_t lineSize = partial_.size() + (lf == std::string_view::npos ? bytes.size() : lf);
    // A line is refused as soon as it is too long, without waiting for its end.
    if (lineSize > kLineLimit) {
      // With readFailed set, end returns no answer: the context's error if there is one, otherwise
      // the oversized-stream error.
      auto ended = end(ctx, true);
      if (!ended) return core::fail(ended.error());
      return std::optional(std::move(*ended));
    }
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    std::string_view raw = bytes.substr(0, lf);
    // A line that lies whole in `bytes` is used in place; only one split across calls is joined in
    // partial_.
    if (!partial_.empty()) {
      partial_.append(raw);
      raw = partial_;
    }
    auto step = line(ctx, raw);
    // raw may be a view of partial_, so this has to wait until line has returned.
    partial_.clear();
    bytes.remove_prefix(lf + 1);
    if (!step) return core::fail(step.error());
    if (*step == Step::complete) return std::optional(std::move(result_));
  }
  if (atLimit) {
    // At this point an unfinished line is left over; counting it takes the total past
    // kStreamByteLimit, so end reports the stream as too large unless the context has ended.
    auto ended = end(ctx, false);
    if (!ended) return core::fail(ended.error());
    return std::optional(std::move(*ended));
  }
  return std::nullopt;
}

core::Result<StreamAnswer> StreamReader::end(const core::Context& ctx, bool readFailed) {
  // Checked first, so a read that broke off because the context ended reports the context's error.
  if (auto err = ctx.err()) return core::fail(*err);
  if (readFailed) return core::fail("invalid or oversized inference stream");
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    auto step = line(ctx, last);
    if (!step) return core::fail(step.error());
    if (*step == Step::complete) return std::move(result_);
  }
  // The last event may lack its closing blank line: a body ending in "data: [DONE]" still
  // completes here.
  auto step = dispatch();
  if (!step) return core::fail(step.error());
  if (*step == Step::complete) return std::move(result_);
  return core::fail("inference stream ended before completion");
}

core::Result<StreamReader::Step> StreamReader::line(const core::Context& ctx, std::string_view raw) {
  if (auto err = ctx.err()) return core::fail(*err);
  // The added 1 stands for the line feed. Ignored lines count too, so comments cannot stretch a
  // stream without end.
  counted_ += raw.size() + 1;
  if (counted_ > kStreamByteLimit) return core::fail("inference stream too large");
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (raw.empty()) return dispatch();
  if (raw.starts_with("data:")) {
    raw.remove_prefix(5);
    if (raw.starts_with(' ')) raw.remove_prefix(1);
    if (!pending_.empty()) pending_.push_back('\n');
    pending_.append(raw);
  }
  // Event names, identifiers, retry hints and comments carry nothing for a chat completion.
  return Step::more;
}

core::Result<StreamReader::Step> StreamReader::dispatch() {
  // Copied because trimSpace returns a view into pending_, which is cleared next.
  std::string text(core::trimSpace(pending_));
  pending_.clear();
  if (text.empty()) return Step::more;
  if (text == "[DONE]") {
    // Trimming serves only this test; the answer is returned with its white space.
    if (core::trimSpace(result_.answer).empty()) return core::fail("empty inference answer");
    return Step::complete;
  }
  if (auto applied = apply(text); !applied) return core::fail(applied.error());
  return Step::more;
}

core::Result<void> StreamReader::apply(std::string_view text) {
  if (!core::validUTF8(text)) return core::fail(kInvalidStream);
  auto event = core::parseJSON(text);
  if (!event) return core::fail(kInvalidStream);
  auto chunk = decodeChunk(*event);
  if (!chunk) return core::fail(chunk.error());
  if (chunk->countOutOfRange) return core::fail("invalid inference token count");
  // A later count replaces an earlier one; a chunk without a count leaves it alone.
  if (chunk->completionTokens) result_.completionTokens = chunk->completionTokens;
  for (std::string_view piece : chunk->texts) {
    // Counted in bytes, not characters: at 11,990 a piece of 10 still fits, one of 11 fails the
    // stream.
    if (result_.answer.size() + piece.size() > kAnswerLimit) return core::fail("inference answer too long");
    result_.answer.append(piece);
    if (!piece.empty() && progress_) progress_(result_.answer);
  }
  return {};
}

core::Result<StreamAnswer> ReadStream(const core::Context& ctx, const ByteReader& body, const Progress& progress) {
  StreamReader reader(progress);
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = body(buffer);
    // The read's own error is dropped; end supplies the one the caller sees.
    if (!n) return reader.end(ctx, true);
    if (*n == 0) return reader.end(ctx, false);
    auto step = reader.feed(ctx, std::string_view(buffer.data(), *n));
    if (!step) return core::fail(step.error());
    if (*step) return std::move(**step);
  }
}

}  // namespace inference
