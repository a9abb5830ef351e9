#pragma once

// The JSON header of a stage frame as a value that keeps every number's text exactly as received, and
// the typed reads every check uses. Errors: invalidStageFrame(). Thread-safety: plain values and free
// functions.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace residentclient {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A JSON number held as its decimal text, exactly as received, so that integer checks see what the peer
// sent and a relayed header reproduces every number unchanged.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// One JSON value of a stage-frame header.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(Number{std::to_string(n)}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Each accessor gives the value when it has that type, else null.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

// The JSON object at the head of a stage frame. Keys are kept sorted, so an encoded header is canonical.
using Header = Object;

// The value under `key`, or null when the key is absent.
const Value* lookup(const Header& header, std::string_view key);

// Parses one JSON object, keeping every number's text exactly as written. JSON whitespace may surround
// it; any other byte (a NUL or a byte order mark included), a value that is not an object, or a missing
// or out-of-range "payloadBytes" fails with invalidStageFrame(). It reads by the rules of the one reader
// of outside JSON (core/json_reader.h): an escaped lone surrogate becomes U+FFFD. Of a repeated key the
// later value wins.
core::Result<Header> parseHeader(std::string_view bytes);

// Compact JSON text of `header`; fails with invalidStageFrame() when a text is not valid UTF-8 or a
// number's text is not a JSON number.
core::Result<std::string> serializeHeader(const Header& header);

// The integer rule of every numeric check: a JSON number whose text is a base-10 signed 64-bit integer
// within [min, max]. Absent values, null, texts, booleans and texts such as "1.0" or "1e3" fail.
std::optional<int64_t> integer(const Value* v, int64_t min, int64_t max);
inline std::optional<int64_t> integer(const Header& h, std::string_view key, int64_t min, int64_t max) {
  return integer(lookup(h, key), min, max);
}

// The value when it is a text, else the empty text.
std::string_view text(const Value* v);
inline std::string_view text(const Header& h, std::string_view key) { return text(lookup(h, key)); }

// The value when it is a boolean, else false.
bool truth(const Value* v);
inline bool truth(const Header& h, std::string_view key) { return truth(lookup(h, key)); }

}  // namespace residentclient
