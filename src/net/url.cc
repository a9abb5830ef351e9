/*
 * Parses a URL through a single libcurl handle: the base, if given, is set first, the reference is
 * applied on top of it, and the parts are then copied out as strings. Input that does not parse
 * becomes an error quoting it, while an absent part just reads as empty.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

namespace net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An absent part and an empty one both return "", so `present` tells them apart. libcurl allocates
// the value, hence the copy and then curl_free.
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

}  // namespace net
