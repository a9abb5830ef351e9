#include "core/json_value_end.h"

namespace core {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that continue a number or a literal. A token ends only at a byte outside this set, as the
// reader requires (a number or literal never stops in front of a letter or digit).
bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

}  // namespace

std::optional<std::size_t> JsonValueEnd::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (end_) break;
    ++seen_;
    step(c);
  }
  return end_;
}

void JsonValueEnd::step(char c) {
  switch (state_) {
    case State::leading:
      if (space(c)) return;
      if (c == '{' || c == '[') {
        state_ = State::structure;
        depth_ = 1;
      } else if (c == '"') {
        state_ = State::structure;
        inString_ = true;
      } else if (tokenChar(c)) {
        state_ = State::token;
      } else {
        end_ = seen_;  // no value can begin here; the decoder says why
      }
      return;
    case State::structure:
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
          if (depth_ == 0) end_ = seen_;
        }
        return;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) end_ = seen_;
      }
      return;
    case State::token:
      // A number or literal has no closing mark: only the byte after it shows that it ended.
      if (!tokenChar(c)) end_ = seen_;
      return;
  }
}

}  // namespace core
