#include "core/json_raw.h"

#include <nlohmann/json.hpp>

namespace core {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text was validated beforehand, so these only find where tokens end.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    do {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Checks syntax only: the values themselves are not kept.
class SyntaxCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
  std::string message;
};

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

Result<std::string_view> firstValue(std::string_view text) {
  std::size_t i = skipSpace(text, 0);
  // The parser would skip a byte order mark at the very start; a JSON peer never sends one.
  if (i < text.size() && text[i] == '\xEF') return fail("invalid character at the beginning of a JSON value");
  SyntaxCheck check;
  if (!nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, /*strict=*/false)) {
    return fail(check.message);
  }
  std::size_t end = i;
  switch (text[i]) {
    case '{':
    case '[':
    case '"':
      end = skipValue(text, i);
      break;
    case 't':
    case 'n':
      end = i + 4;
      break;
    case 'f':
      end = i + 5;
      break;
    default:
      while (end < text.size() && isNumberChar(text[end])) ++end;
  }
  return text.substr(i, end - i);
}

Result<std::vector<std::pair<std::string, std::string_view>>> rawMembers(std::string_view text) {
  if (!nlohmann::json::accept(text)) return fail("invalid JSON");
  std::size_t i = skipSpace(text, 0);
  if (text[i] != '{') return fail("JSON value is not an object");
  std::vector<std::pair<std::string, std::string_view>> members;
  i = skipSpace(text, i + 1);
  while (text[i] != '}') {
    std::size_t keyEnd = skipString(text, i);
    std::string name = nlohmann::json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // ':'
    std::size_t valueEnd = skipValue(text, i);
    members.emplace_back(std::move(name), text.substr(i, valueEnd - i));
    i = skipSpace(text, valueEnd);
    if (text[i] == ',') i = skipSpace(text, i + 1);
  }
  return members;
}

}  // namespace core
