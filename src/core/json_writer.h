#pragma once

// The one writer of JSON text the program sends or stores. Errors: none; invalid UTF-8 is repaired,
// not refused. Thread-safety: one writer per object.

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Writes JSON text member by member, so that records keep their declared member order and raw JSON
// received from a peer passes through unchanged. Strings are escaped as browsers expect of data
// embedded anywhere: control characters, quotes, backslashes, '<', '>', '&', U+2028 and U+2029, and
// invalid UTF-8 becomes U+FFFD.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& number(int64_t value);
  // The shortest text that reads back as the same double; non-finite values are written as null.
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A JSON value given as text, inserted as it is.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace core
