#pragma once

// The one URL parser (libcurl's), so that what the program checks about a link is what libcurl will use,
// and the one rule of the security gates built on it: plain text (http, ws) goes only to a loopback
// address of this machine, everything else must be encrypted (https, wss).
// Errors: a value naming the input that did not parse. Thread-safety: free functions without shared state.

#include <optional>
#include <string>
#include <string_view>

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

// Whether `host` (as parseUrl gives it: IPv6 in brackets) is this machine's loopback address: 127.0.0.1
// or [::1], in any spelling the parser normalises to them (decimal or octal IPv4, a long IPv6 form), which
// is the address libcurl and the WebSocket client dial. Names, "localhost" included, never are: a name is
// answered by a resolver (the system's, for WebSocket links) that a hosts file or a DNS server can point
// anywhere. Neither are the rest of 127.0.0.0/8, an IPv4-mapped [::ffff:127.0.0.1] or a host with a
// trailing dot or a zone: every local service of this program listens on 127.0.0.1, so nothing needs
// them, and a gate is best kept to the one address everyone names.
bool isLoopback(std::string_view host);

// The rule of every gate on a link or a download: true for "https" and "wss", and for "http" and "ws"
// to a loopback address (isLoopback); false for every other scheme. The caller restricts the family
// (http or ws) it speaks.
bool encryptedOrLoopback(const UrlParts& url);

// Whether `url` parses as a WebSocket URL (ws or wss) that encryptedOrLoopback allows.
bool encryptedOrLoopbackLink(const std::string& url);

// The WebSocket URL of `path` (beginning with "/") on a coordinator origin: "wss" on an https origin,
// "ws" on an http origin whose host is loopback. An origin is a scheme and an authority (host and
// optional port), with no path beyond "/" and no user information, query or fragment.
// Errors: a value naming the origin when it is not one, or is plain http to another host.
core::Result<std::string> webSocketUrl(const std::string& origin, std::string_view path);

}  // namespace net
