#include "core/json_value_end.h"

namespace core {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool numberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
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
      } else if (c == 't' || c == 'n' || c == 'f') {
        state_ = State::literal;
        literalLeft_ = c == 'f' ? 4 : 3;
      } else if (numberChar(c)) {
        state_ = State::number;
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
    case State::literal:
      if (--literalLeft_ == 0) end_ = seen_;
      return;
    case State::number:
      // A number has no closing mark: only the byte after it shows that it ended.
      if (!numberChar(c)) end_ = seen_;
      return;
  }
}

}  // namespace core
