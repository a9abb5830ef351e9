/*
 * Matches text against two fixed regular expressions through one shared helper, which passes the
 * view on by pointer and length, so no terminating zero is needed.
 */
#include "residentclient/patterns.h"

#include <re2/re2.h>

namespace residentclient {

namespace {

bool fullMatch(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

bool validName(std::string_view s) {
  static const RE2 re("^[a-zA-Z0-9_-]{1,64}$");
  return fullMatch(re, s);
}

bool validErrorCode(std::string_view s) {
  static const RE2 re("^[a-z][a-z0-9_]{0,79}$");
  return fullMatch(re, s);
}

}  // namespace residentclient
