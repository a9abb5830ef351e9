/*
 * Splits URLs into their parts with libcurl's URL parser and judges from those parts whether a
 * link may be used. parseUrl does the splitting; the checks below it work on its scheme and host
 * rather than searching the raw text. webSocketUrl combines both to turn an http(s) origin into a
 * WebSocket address. A parse failure comes back as an error from the functions that return a
 * Result, and as false from encryptedOrLoopbackLink.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>
#include <memory>

namespace net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Flags of 0 leave percent-encoding as it stands and report a port only if the URL spells one out.
// A missing part gives "", so `present` is what tells it from an empty one.
std::string part(CURLU* u, CURLUPart which, bool* present = nullptr) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, which, &value, 0);
  if (present != nullptr) *present = rc == CURLUE_OK;
  if (rc != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

core::Result<UrlParts> parseUrl(const std::string& ref, const std::optional<std::string>& base) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return core::fail("cannot parse URL: out of memory");
  // Every scheme is parsed, so that callers see and judge schemes libcurl would not speak.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (base) {
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base->c_str(), flags); rc != CURLUE_OK) {
      return core::fail(std::string("parse \"") + *base + "\": " + curl_url_strerror(rc));
    }
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), flags); rc != CURLUE_OK) {
    return core::fail(std::string("parse \"") + ref + "\": " + curl_url_strerror(rc));
  }
  UrlParts p;
  bool hasUser = false, hasPassword = false;
  p.url = part(u.get(), CURLUPART_URL);
  p.scheme = part(u.get(), CURLUPART_SCHEME);
  p.user = part(u.get(), CURLUPART_USER, &hasUser);
  p.password = part(u.get(), CURLUPART_PASSWORD, &hasPassword);
  p.host = part(u.get(), CURLUPART_HOST);
  p.port = part(u.get(), CURLUPART_PORT);
  p.path = part(u.get(), CURLUPART_PATH);
  p.query = part(u.get(), CURLUPART_QUERY);
  p.fragment = part(u.get(), CURLUPART_FRAGMENT);
  p.hasUserInfo = hasUser || hasPassword;
  return p;
}

bool isLoopback(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && v6.scope_id() == 0 && v6.is_loopback();
  }
  // Strict dotted quads only (inet_pton): what the parser left in another spelling is not an address.
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && v4 == boost::asio::ip::address_v4::loopback();
}

bool encryptedOrLoopback(const UrlParts& url) {
  if (url.scheme == "https" || url.scheme == "wss") return true;
  return (url.scheme == "http" || url.scheme == "ws") && isLoopback(url.host);
}

bool encryptedOrLoopbackLink(const std::string& url) {
  auto parts = parseUrl(url);
  return parts && (parts->scheme == "ws" || parts->scheme == "wss") && encryptedOrLoopback(*parts);
}

core::Result<std::string> webSocketUrl(const std::string& origin, std::string_view path) {
  auto url = parseUrl(origin);
  if (!url) return core::fail(url.error());
  // The parser reports "/" for an empty path and drops an empty query or fragment, so a trailing
  // "?" or "#" shows only in the raw text.
  bool bare = !url->hasUserInfo && url->path == "/" && url->query.empty() && url->fragment.empty() &&
              origin.find_first_of("?#") == std::string::npos;
  if (!bare || (url->scheme != "https" && url->scheme != "http")) {
    return core::fail("\"" + origin + "\" is not an http(s) origin");
  }
  if (!encryptedOrLoopback(*url)) return core::fail("\"" + origin + "\" is plain http to a host other than loopback");
  std::string out = url->scheme == "https" ? "wss://" : "ws://";
  out += url->host;
  if (!url->port.empty()) out += ":" + url->port;
  out += path;
  return out;
}

}  // namespace net
