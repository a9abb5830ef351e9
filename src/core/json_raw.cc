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

}  // namespace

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
