/*
 * Builds JSON text by appending to one string, with the needComma_ flag in place of a stack of
 * open containers. Values and keys go through separate(), which writes the comma owed to an
 * earlier sibling; an opening bracket or a key clears the flag again, and a closing bracket sets
 * it. Nesting and key placement are not checked, so the caller must make the calls in valid JSON
 * order.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace core {

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // No separate() here, since a comma may not precede the bracket. The closed object is itself a
  // value of its parent, so the next sibling needs a comma.
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  // string() has just set the flag; left set, it would put a comma between the colon and the
  // value.
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  static constexpr char digits[] = "0123456789abcdef";
  separate();
  out_.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            out_.push_back(digits[c >> 4]);
            out_.push_back(digits[c & 0xf]);
          } else {
            out_.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(value, i);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = value.substr(i, n);
    if (seq == "\xe2\x80\xa8") {
      out_ += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out_ += "\\u2029";
    } else {
      out_ += seq;
    }
    i += n;
  }
  out_.push_back('"');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  // Must come before separate(), because null() writes the comma itself.
  if (!std::isfinite(value)) return null();
  separate();
  char buf[64];
  double magnitude = std::fabs(value);
  // Plain decimal notation for everyday magnitudes, exponent form only for the very large or small.
  auto format = (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) ? std::chars_format::scientific
                                                                              : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // "1e-07" reads better as "1e-7", the form JavaScript prints too.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07" n is 5: the 7 moves over the 0 and the length drops to 4. "1e-10" has no 0 there
    // and stays.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace core
