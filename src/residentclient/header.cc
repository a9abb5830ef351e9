/*
 * Converts a frame header between JSON text and a tree of values, and reads typed fields from that
 * tree. On parsing, the JSON reader drives a builder that assembles the tree from the inside out,
 * and the result is accepted only with a usable "payloadBytes". Writing walks the tree recursively
 * and stops at the first value that has no valid JSON form. The typed reads treat an absent value
 * like one of the wrong type, so callers need no separate presence check.
 */
#include "residentclient/header.h"

#include <charconv>

#include "core/json_reader.h"
#include "core/utf8.h"
#include "residentclient/errors.h"
#include "residentclient/frame.h"

namespace residentclient {

namespace {

// Builds a Header from the reader's events. Containers under construction live on a stack of their own
// and are moved into their parent when they close, so no pointer into the tree is ever held. Every
// number keeps the text it was written with, so a relayed header reproduces it byte for byte.
class HeaderBuilder final : public core::JsonEvents {
 public:
  bool null(std::string_view) override { return add(Value()); }
  bool boolean(bool b, std::string_view) override { return add(Value(b)); }
  bool number(std::string_view raw) override { return add(Value(Number{std::string(raw)})); }
  bool string(std::string& s, std::string_view) override { return add(Value(std::move(s))); }
  bool startObject(std::string_view) override { return open(true); }
  bool key(std::string& k, std::string_view) override {
    // The key waits in its own container until its value is complete, even while nested containers
    // are built above it on the stack.
    stack_.back().key = std::move(k);
    return true;
  }
  bool endObject(std::string_view) override { return closeContainer(); }
  bool startArray(std::string_view) override { return open(false); }
  bool endArray(std::string_view) override { return closeContainer(); }

  std::optional<Header>& result() { return root_; }

 private:
  // `isObject` decides which of `array` and `object` is filled; `key` matters only for an object.
  struct OpenContainer {
    bool isObject = false;
    Array array;
    Object object;
    std::string key;
  };

  bool add(Value v) {
    if (stack_.empty()) return false;  // a value outside any object: the header is not an object
    auto& top = stack_.back();
    if (top.isObject) {
      // Assigning rather than inserting lets a repeated key take the later value: {"a":1,"a":2}
      // ends with 2.
      top.object.insert_or_assign(std::move(top.key), std::move(v));
    } else {
      top.array.push_back(std::move(v));
    }
    return true;
  }

  bool open(bool isObject) {
    // An array is refused as the outermost value, so closeContainer can take the last container's
    // `object` without checking its kind.
    if (stack_.empty() && !isObject) return false;
    stack_.push_back(OpenContainer{isObject, {}, {}, {}});
    return true;
  }

  bool closeContainer() {
    // Popped before it is added, so that add() sees the parent on top. In {"a":[1]}, closing the
    // array files it under the "a" still held by the outer object.
    OpenContainer top = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      // Set only when the outermost object closes, so the result stays empty for text that breaks
      // off earlier.
      root_ = std::move(top.object);
      return true;
    }
    return add(top.isObject ? Value(std::move(top.object)) : Value(std::move(top.array)));
  }

  std::vector<OpenContainer> stack_;
  std::optional<Header> root_;
};

// Writes `s` as a quoted JSON string, or returns false at the first invalid UTF-8 sequence. Valid
// multi-byte sequences are copied whole, not escaped.
bool writeString(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = core::utf8SequenceLength(s, i);
      if (n == 0) return false;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view t) {
  // A Number can be constructed from any text, so the grammar is checked before the text is
  // written out verbatim. Empty text and a lone "-" fail for want of a digit.
  std::size_t i = 0;
  auto digitsFrom = [&](std::size_t from) {
    std::size_t k = from;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
    return k - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    // A leading zero ends the integer part, so "012" stops after one character and fails the final
    // length test.
    ++i;
  } else {
    std::size_t n = digitsFrom(i);
    if (n == 0) return false;
    i += n;
  }
  if (i < t.size() && t[i] == '.') {
    std::size_t n = digitsFrom(++i);
    if (n == 0) return false;
    i += n;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t n = digitsFrom(i);
    if (n == 0) return false;
    i += n;
  }
  return i == t.size();
}

// Declared ahead because writeObject and writeValue call each other for nested values.
bool writeValue(std::string& out, const Value& v);

bool writeObject(std::string& out, const Object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, member] : o) {
    if (!first) out.push_back(',');
    first = false;
    if (!writeString(out, k)) return false;
    out.push_back(':');
    if (!writeValue(out, member)) return false;
  }
  out.push_back('}');
  return true;
}

bool writeValue(std::string& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (auto b = v.boolean()) {
    out += *b ? "true" : "false";
  } else if (auto n = v.number()) {
    if (!jsonNumber(n->text)) return false;
    out += n->text;
  } else if (auto s = v.string()) {
    return writeString(out, *s);
  } else if (auto a = v.array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out.push_back(',');
      if (!writeValue(out, (*a)[i])) return false;
    }
    out.push_back(']');
  } else if (auto o = v.object()) {
    return writeObject(out, *o);
  }
  return true;
}

}  // namespace

// The pointer refers into `header` and is good only while that entry exists. The map's transparent
// comparison finds the key without building a string.
const Value* lookup(const Header& header, std::string_view key) {
  auto it = header.find(key);
  return it == header.end() ? nullptr : &it->second;
}

core::Result<Header> parseHeader(std::string_view bytes) {
  HeaderBuilder builder;
  // The whole text is the one object: only whitespace may surround it.
  if (!core::readJSONText(bytes, builder) || !builder.result()) return core::fail(invalidStageFrame());
  // Once this passes, readHead can use the size without testing it again: 8,388,608 is accepted,
  // 8,388,609 and -1 are not.
  if (!integer(*builder.result(), "payloadBytes", 0, kMaxPayloadBytes)) return core::fail(invalidStageFrame());
  return std::move(*builder.result());
}

core::Result<std::string> serializeHeader(const Header& header) {
  std::string out;
  // On failure `out` may hold half an object; it is dropped and only the error is returned.
  if (!writeObject(out, header)) return core::fail(invalidStageFrame());
  return out;
}

std::optional<int64_t> integer(const Value* v, int64_t min, int64_t max) {
  const Number* n = v != nullptr ? v->number() : nullptr;
  if (n == nullptr) return std::nullopt;
  int64_t out = 0;
  const char* first = n->text.data();
  const char* last = first + n->text.size();
  auto [end, ec] = std::from_chars(first, last, out);
  // The whole text must be consumed: for "1e3" the conversion stops at the "e" with 1, so `end`
  // differs from `last`. A number beyond 64 bits sets `ec`.
  if (ec != std::errc() || end != last || out < min || out > max) return std::nullopt;
  return out;
}

// The view points into the value's own string, so it must not outlive or span a change of that
// value. An absent value and an empty text look the same.
std::string_view text(const Value* v) {
  const std::string* s = v != nullptr ? v->string() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// A caller that must tell a missing flag from a false one has to look at boolean() itself, as
// NativeProcess::request does for "ok".
bool truth(const Value* v) {
  const bool* b = v != nullptr ? v->boolean() : nullptr;
  return b != nullptr && *b;
}

}  // namespace residentclient
