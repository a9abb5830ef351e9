#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace net {
namespace {

// Every caller judges a URL by these parts (scheme and host for trust, user information to refuse
// credentials in a link), so each row pins how one kind of input is split.
TEST(ParseUrl, SplitsAbsoluteUrlsIntoTheirParts) {
  struct Case {
    std::string ref;
    std::string scheme, user, password, host, port, path, query, fragment;
    bool hasUserInfo;
  } cases[] = {
      {"https://example.com", "https", "", "", "example.com", "", "/", "", "", false},
      {"HTTPS://Example.com:8443/a/b?x=1#top", "https", "", "", "Example.com", "8443", "/a/b", "x=1", "top", false},
      {"wss://host/api/ai/shared", "wss", "", "", "host", "", "/api/ai/shared", "", "", false},
      {"ws://127.0.0.1:9000/", "ws", "", "", "127.0.0.1", "9000", "/", "", "", false},
      {"http://[::1]:8080/p", "http", "", "", "[::1]", "8080", "/p", "", "", false},
      {"https://user:secret@host/", "https", "user", "secret", "host", "", "/", "", "", true},
      {"https://user@host/", "https", "user", "", "host", "", "/", "", "", true},
      // An empty user name is still user information: the link carries an "@" credential part.
      {"https://:@host/", "https", "", "", "host", "", "/", "", "", true},
      // Schemes libcurl does not speak are still parsed, so that callers can refuse them by name.
      {"gopher://host/x", "gopher", "", "", "host", "", "/x", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto p = parseUrl(c.ref);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->query, c.query);
    EXPECT_EQ(p->fragment, c.fragment);
    EXPECT_EQ(p->hasUserInfo, c.hasUserInfo);
  }
}

// A Location header may be relative; it is resolved against the URL of the request that got it.
TEST(ParseUrl, ResolvesReferencesAgainstABase) {
  struct Case {
    std::string ref;
    std::string base;
    std::string url;
  } cases[] = {
      {"/file", "https://host/dir/start?q=1", "https://host/file"},
      {"next", "https://host/dir/start", "https://host/dir/next"},
      {"../up", "https://host/a/b/c", "https://host/a/up"},
      {"?page=2", "https://host/list?page=1", "https://host/list?page=2"},
      {"//other.example/x", "https://host/", "https://other.example/x"},
      {"http://elsewhere/y", "https://host/", "http://elsewhere/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " against " + c.base);
    auto p = parseUrl(c.ref, c.base);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->url, c.url);
  }
}

TEST(ParseUrl, RefusesWhatIsNotAUrl) {
  struct Case {
    std::string ref;
    std::optional<std::string> base;
  } cases[] = {
      {"", std::nullopt},
      {"/relative/without/base", std::nullopt},
      {"no scheme at all", std::nullopt},
      {"https://host:99999/", std::nullopt},  // port out of range
      {"https://host/", std::string("not a base")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto p = parseUrl(c.ref, c.base);
    ASSERT_FALSE(p.has_value()) << p->url;
    // The message names the input, so a failed download says which link was bad.
    EXPECT_NE(p.error().message().find("parse \""), std::string::npos) << p.error().message();
  }
}

}  // namespace
}  // namespace net
