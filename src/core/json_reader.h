#pragma once

// The one reader of JSON that comes from outside the program: the coordinator's replies and stage
// frames, the local model server's replies, the stage runtime's frames. Every decoder of such text goes
// through it, so all of them agree on what a JSON text is:
//
// - the grammar of RFC 8259, with texts in UTF-8 (a malformed byte in a text fails);
// - a NUL byte, a byte order mark or any other byte outside the grammar is an error wherever it stands
//   (it never ends the input early);
// - a number or a literal (true, false, null) ends at whitespace, ",", "]", "}" or the end of the text,
//   so a value is never a prefix of a longer token;
// - an escaped lone surrogate ("\ud800", which JavaScript peers write for a broken string) is read as
//   U+FFFD, so such a text is accepted and its decoded form is always valid UTF-8;
// - numbers are handed over as the exact text that was written;
// - nesting deeper than kMaxJSONDepth fails (the scan is iterative; the limit protects the recursive
//   consumers of the decoded value).
//
// Errors are plain values with a short description (offset included); no exception is thrown.
// Thread-safety: free functions without shared state.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace core {

inline constexpr std::size_t kMaxJSONDepth = 10000;

// Receives the parts of one JSON value in input order. Each event also gets `raw`, the token's exact
// text in the input (a bracket for the container events), so a receiver can find where values begin
// and end. A receiver refuses the value by returning false, after setting `refusal` if it wants its own
// description in the error. The defaults accept everything and keep nothing.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null(std::string_view /*raw*/) { return true; }
  virtual bool boolean(bool, std::string_view /*raw*/) { return true; }
  virtual bool number(std::string_view /*raw*/) { return true; }
  // `text` is decoded (escapes resolved); the receiver may move from it.
  virtual bool string(std::string& /*text*/, std::string_view /*raw*/) { return true; }
  virtual bool startObject(std::string_view /*raw*/) { return true; }
  virtual bool key(std::string& /*name*/, std::string_view /*raw*/) { return true; }
  virtual bool endObject(std::string_view /*raw*/) { return true; }
  virtual bool startArray(std::string_view /*raw*/) { return true; }
  virtual bool endArray(std::string_view /*raw*/) { return true; }

  std::string refusal;
};

// Reads the first JSON value of `text` (leading whitespace skipped), reporting it to `events`, and
// returns its exact text, a view into `text`. What follows the value is not looked at.
Result<std::string_view> readJSONValue(std::string_view text, JsonEvents& events);

// Reads `text` as one JSON value with nothing but whitespace around it.
Result<void> readJSONText(std::string_view text, JsonEvents& events);

// `text` (one JSON value with nothing but whitespace around it) as a DOM value. Integers become
// nlohmann's signed (with a minus sign) or unsigned integers when they fit 64 bits, other numbers
// doubles; a number beyond the range of a double fails. Of a repeated key the later value wins.
Result<nlohmann::json> parseJSON(std::string_view text);

}  // namespace core
