#pragma once

// The one URL parser (libcurl's), so that what the program checks about a link is what libcurl will use.
// Errors: a value naming the input that did not parse. Thread-safety: free function without shared state.

#include <optional>
#include <string>

#include "core/error.h"

namespace net {

// The parts of an absolute URL, as libcurl's parser reads them (the scheme in lowercase, an IPv6 host
// in brackets). Absent parts are empty.
struct UrlParts {
  std::string url;  // the whole URL, normalised
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
  // Whether the URL carries user information (a user name or a password, even an empty one).
  bool hasUserInfo = false;
};

// Parses an absolute URL; with `base`, `ref` may also be relative to it (as a Location header is).
core::Result<UrlParts> parseUrl(const std::string& ref, const std::optional<std::string>& base = std::nullopt);

}  // namespace net
