/*
 * Reads JSON in one forward pass and reports each token to a JsonEvents handler, which can stop
 * the pass by returning false. Scanner checks the syntax and keeps the position, the open
 * containers and the error; DomBuilder is a handler that turns the events into an nlohmann value.
 * readJSONValue stops after one value, readJSONText also demands that only whitespace follows, and
 * parseJSON runs readJSONText with a DomBuilder. Raw views point into the input, while decoded
 * strings sit in a buffer that the next string overwrites.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/utf8.h"

namespace core {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Where a number or a literal may end.
bool isDelimiter(char c) { return isSpace(c) || c == ',' || c == ']' || c == '}'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte carries the top bits and each later byte six more: U+20AC becomes 0xE2 0x82 0xAC.
// A surrogate must not be passed in; escape() replaces or combines them first.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Stands in for a surrogate escape without a partner, which UTF-8 cannot encode.
constexpr uint32_t kReplacement = 0xFFFD;

// One pass over one value. Containers are tracked on an explicit stack, so hostile nesting costs heap,
// not call depth.
class Scanner {
 public:
  Scanner(std::string_view s, JsonEvents& events) : s_(s), ev_(events) {}

  Result<std::string_view> run() {
    skipSpace();
    std::size_t begin = i_;
    if (!value()) return fail(error_);
    // The view leaves out whitespace on both sides. Text after the value is not checked, apart
    // from the byte that must delimit a number or literal.
    return s_.substr(begin, i_ - begin);
  }

 private:
  enum class Container : char { object, array };

  // The value at i_, including everything nested in it.
  bool value() {
    // Each turn reads the start of one value. A scalar or an empty container is finished at once
    // and goes on to the inner loop; a non-empty container comes round again for its first value.
    for (;;) {
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      char c = s_[i_];
      if (c == '{' || c == '[') {
        bool object = c == '{';
        // Tested before the push, so at most kMaxJSONDepth containers are open, and one more is
        // refused before its start event.
        if (stack_.size() >= kMaxJSONDepth) return failAt("nesting deeper than " + std::to_string(kMaxJSONDepth));
        if (!emit(object ? ev_.startObject(here(1)) : ev_.startArray(here(1)))) return false;
        stack_.push_back(object ? Container::object : Container::array);
        ++i_;
        skipSpace();
        // A closing bracket is accepted here only directly after the opening one. After a comma a
        // value or name must follow, so [1,] and {"a":1,} are errors.
        if (!atEnd() && s_[i_] == (object ? '}' : ']')) {
          if (!close()) return false;
        } else if (object) {
          if (!member()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value has ended: go on in the enclosing containers until one wants another value.
      for (;;) {
        // In [[1],2] the 1 ends, the bracket closes the inner array, and this loop runs again for
        // the outer one, where the comma leads on to the 2.
        if (stack_.empty()) return true;
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        char next = s_[i_];
        bool object = stack_.back() == Container::object;
        if (next == ',') {
          ++i_;
          if (object && !member()) return false;
          // Leaves only the inner loop. In an object, member() has already consumed the name and
          // colon, so the outer loop starts at the value.
          break;
        }
        if (next == (object ? '}' : ']')) {
          if (!close()) return false;
          continue;
        }
        return invalidCharacter(object ? "after an object member" : "after an array element");
      }
    }
  }

  // A member's name and colon; its value follows.
  bool member() {
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (s_[i_] != '"') return invalidCharacter("where a member name should begin");
    std::size_t begin = i_;
    if (!string()) return false;
    // The handler gets text_ itself and may move from it; string() clears it before each use.
    if (!emit(ev_.key(text_, s_.substr(begin, i_ - begin)))) return false;
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (s_[i_] != ':') return invalidCharacter("after a member name");
    ++i_;
    return true;
  }

  // Needs an open container and i_ on its matching bracket; both callers check this first.
  bool close() {
    bool object = stack_.back() == Container::object;
    if (!emit(object ? ev_.endObject(here(1)) : ev_.endArray(here(1)))) return false;
    stack_.pop_back();
    ++i_;
    return true;
  }

  bool scalar() {
    char c = s_[i_];
    std::size_t begin = i_;
    if (c == '"') {
      if (!string()) return false;
      return emit(ev_.string(text_, s_.substr(begin, i_ - begin)));
    }
    if (c == '-' || isDigit(c)) {
      // number() stops after the longest valid prefix, so delimited() is what refuses 01 and 1x. A
      // string ends at its own quote and needs no such check.
      if (!number() || !delimited()) return false;
      return emit(ev_.number(s_.substr(begin, i_ - begin)));
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (std::size_t k = 1; k < word.size(); ++k) {
        // Moving i_ letter by letter lets the error name the first wrong byte: in nulx that is
        // offset 3.
        ++i_;
        if (atEnd()) return unexpectedEnd();
        if (s_[i_] != word[k]) return invalidCharacter("in a literal");
      }
      ++i_;
      if (!delimited()) return false;
      std::string_view raw = s_.substr(begin, word.size());
      return emit(word == "null" ? ev_.null(raw) : ev_.boolean(word == "true", raw));
    }
    return invalidCharacter("where a value should begin");
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (s_[i_] == '-') ++i_;
    if (atEnd()) return unexpectedEnd();
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Takes one or more digits; insisting on the first refuses a lone minus, "1." and "1e+".
  bool digits() {
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(s_[i_])) return invalidCharacter("in a number");
    while (!atEnd() && isDigit(s_[i_])) ++i_;
    return true;
  }

  // A number or literal must end where a token may end, not run into other bytes.
  bool delimited() {
    if (atEnd() || isDelimiter(s_[i_])) return true;
    return invalidCharacter("after a number or literal");
  }

  // The string at i_ (at its opening quote), decoded into text_.
  bool string() {
    text_.clear();
    ++i_;
    for (;;) {
      // Plain ASCII is copied in runs. A run stops at a quote, a backslash, a control byte or a
      // byte from 0x80 up, each of which is handled below.
      std::size_t run = i_;
      while (!atEnd()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      text_.append(s_.substr(run, i_ - run));
      if (atEnd()) return unexpectedEnd();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return invalidCharacter("in a string (control characters must be escaped)");
      } else {
        // Other bytes are copied one whole sequence at a time; a length of 0 counts as invalid and
        // ends the read with i_ still on the offending byte.
        std::size_t n = utf8SequenceLength(s_, i_);
        if (n == 0) return failAt("invalid UTF-8 in a string");
        text_.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  bool escape() {
    ++i_;
    if (atEnd()) return unexpectedEnd();
    char c = s_[i_];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return invalidCharacter("in a string escape");
    }
    if (plain != 0) {
      text_.push_back(plain);
      ++i_;
      return true;
    }
    ++i_;
    int32_t unit = hex4(i_);
    if (unit < 0) return false;
    i_ += 4;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs only with an escaped low one right after it; otherwise it stands alone and
      // the escape after it is read on its own.
      int32_t low = i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? hex4(i_ + 2, false) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i_ += 6;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    appendUTF8(text_, cp);
    return true;
  }

  // The four hexadecimal digits at `at`, or -1 (an error when `report`).
  int32_t hex4(std::size_t at, bool report = true) {
    int32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= s_.size()) {
        if (report) unexpectedEnd();
        return -1;
      }
      int d = hexDigit(s_[at + k]);
      if (d < 0) {
        if (report) {
          i_ = at + k;
          invalidCharacter("in a \\u escape");
        }
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // On a refusal, the handler's own text becomes the error, or a general message when it left
  // none. The offset in that message lies on a bracket, but just after a string, number or
  // literal.
  bool emit(bool accepted) {
    if (accepted) return true;
    error_ = ev_.refusal.empty() ? "JSON value refused at offset " + std::to_string(i_) : ev_.refusal;
    return false;
  }

  std::string_view here(std::size_t n) const { return s_.substr(i_, n); }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }

  bool unexpectedEnd() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  bool failAt(const std::string& what) {
    error_ = what + " at offset " + std::to_string(i_);
    return false;
  }
  // Names the byte at i_ without copying it into the text: it may be a control byte or broken UTF-8.
  bool invalidCharacter(const char* where) {
    // Needs i_ inside the input, so callers test atEnd() first.
    auto c = static_cast<unsigned char>(s_[i_]);
    std::string shown;
    if (c >= 0x20 && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      shown = std::string("byte 0x") + hex[c >> 4] + hex[c & 0xF];
    }
    return failAt("invalid character " + shown + " " + where);
  }

  std::string_view s_;
  JsonEvents& ev_;
  std::size_t i_ = 0;
  std::vector<Container> stack_;
  std::string text_;  // the string being decoded, reused
  std::string error_;
};

// Builds nlohmann's DOM from the events. Only the innermost open containers are pointed at, and a
// container is only added to while it is the innermost one, so no pointer is invalidated while held.
class DomBuilder final : public JsonEvents {
 public:
  using json = nlohmann::json;

  bool null(std::string_view) override { return place(json()); }
  bool boolean(bool b, std::string_view) override { return place(json(b)); }
  bool number(std::string_view raw) override {
    auto n = toNumber(raw);
    if (!n) {
      refusal = "number " + std::string(raw) + " is out of range";
      return false;
    }
    return place(std::move(*n));
  }
  bool string(std::string& text, std::string_view) override { return place(json(std::move(text))); }
  bool startObject(std::string_view) override { return open(json::object()); }
  bool key(std::string& name, std::string_view) override {
    key_ = std::move(name);
    return true;
  }
  bool endObject(std::string_view) override { return closeContainer(); }
  bool startArray(std::string_view) override { return open(json::array()); }
  bool endArray(std::string_view) override { return closeContainer(); }

  json& result() { return root_; }

 private:
  static std::optional<json> toNumber(std::string_view raw) {
    // Without a point or exponent the text is tried as an integer: int64_t when negative, uint64_t
    // otherwise. So 18446744073709551615 stays exact, while 18446744073709551616 overflows and
    // falls through to a double.
    bool integral = raw.find_first_of(".eE") == std::string_view::npos;
    const char* first = raw.data();
    const char* last = first + raw.size();
    if (integral && raw.front() == '-') {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return json(v);
    } else if (integral) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return json(v);
    }
    // Fractions, exponents and integers beyond 64 bits. strtod needs a terminated copy.
    std::string text(raw);
    double d = std::strtod(text.c_str(), nullptr);
    // 1e999 overflows to infinity and is refused, while a number too small for a double is kept as
    // whatever tiny value or zero strtod returns.
    if (!std::isfinite(d)) return std::nullopt;
    return json(d);
  }

  // Stores v as the root, under key_ or at the end of the innermost array, and returns its address
  // there, which open() pushes as the new innermost container.
  json* add(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_object()) {
      // A repeated name finds the existing slot, so the last value wins: {"a":1,"a":2} gives 2.
      json& slot = top[key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool place(json v) {
    add(std::move(v));
    return true;
  }
  bool open(json v) {
    stack_.push_back(add(std::move(v)));
    return true;
  }
  bool closeContainer() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

Result<std::string_view> readJSONValue(std::string_view text, JsonEvents& events) {
  return Scanner(text, events).run();
}

// Trailing data is found only after the handler has seen every event of the value, so what it
// collected counts only when this succeeds.
Result<void> readJSONText(std::string_view text, JsonEvents& events) {
  auto value = readJSONValue(text, events);
  if (!value) return fail(value.error());
  // The value is a view into text, so the pointer difference is its offset: for " 1 x" that is 1,
  // plus size 1, and the check starts at 2 and fails at 3.
  std::size_t end = static_cast<std::size_t>(value->data() - text.data()) + value->size();
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!isSpace(text[i])) return fail("data after the JSON value at offset " + std::to_string(i));
  }
  return {};
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  DomBuilder builder;
  if (auto read = readJSONText(text, builder); !read) return fail(read.error());
  return std::move(builder.result());
}

}  // namespace core
