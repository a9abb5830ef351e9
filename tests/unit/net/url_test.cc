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

// The gate of every link and download: plain text only to this machine's loopback address, judged on
// the host libcurl's parser reads (and so the host that is dialled), never on the text.
TEST(EncryptedOrLoopback, AllowsPlainTextOnlyToTheLoopbackAddress) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/", true},
      {"HTTPS://example.com/", true},
      {"wss://example.com/api", true},
      {"WsS://example.com/api", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTP://127.0.0.1/", true},
      {"ws://127.0.0.1:9/x", true},
      {"Ws://127.0.0.1:9/x", true},
      {"http://[::1]:8080/", true},
      {"ws://[0:0:0:0:0:0:0:1]:9/", true},
      {"http://example.com/", false},
      {"ws://example.com/", false},
      {"http://localhost:8080/", false},
      {"ws://LOCALHOST:9/", false},
      {"http://127.0.0.2/", false},
      {"http://127.255.255.254/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://127.0.0.1./", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://127.0.0.1:80@example.com/", false},
      {"http://example.com#@127.0.0.1/", false},
      {"http://example.com?@127.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"gopher://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parseUrl(c.url);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(encryptedOrLoopback(*p), c.allowed) << "host " << p->host;
    bool link = p->scheme == "ws" || p->scheme == "wss";
    EXPECT_EQ(encryptedOrLoopbackLink(c.url), link && c.allowed);
  }
}

// Other spellings of an IPv4 address are judged as the parser normalises them: allowed exactly when
// they name 127.0.0.1, which is then the address dialled; left unnormalised they are names, refused.
TEST(EncryptedOrLoopback, JudgesNumericSpellingsAsTheParserNormalisesThem) {
  for (const char* url : {"http://2130706433/", "http://0177.0.0.1/", "http://0x7f.0.0.1/", "http://127.1/",
                          "http://017700000001/", "http://2130706434/", "http://0x7f.0.0.2/"}) {
    SCOPED_TRACE(url);
    auto p = parseUrl(url);
    if (!p) continue;  // a parser that refuses the spelling leaves nothing to dial
    EXPECT_EQ(encryptedOrLoopback(*p), p->host == "127.0.0.1") << "host " << p->host;
  }
}

// The WebSocket URL of a coordinator origin keeps its authority and swaps the scheme; an origin that is
// not one, or plain http elsewhere, has none.
TEST(WebSocketUrl, SwapsTheSchemeOfAnOriginAndRefusesWhatIsNoSafeOrigin) {
  const std::string path = "/api/ai/worker/tunnel";
  struct Case {
    std::string origin;
    std::optional<std::string> url;
  } cases[] = {
      {"https://coordinator.example", "wss://coordinator.example" + path},
      {"https://coordinator.example:8443/", "wss://coordinator.example:8443" + path},
      {"HTTPS://coordinator.example", "wss://coordinator.example" + path},
      {"http://127.0.0.1:27077", "ws://127.0.0.1:27077" + path},
      {"http://[::1]:27077", "ws://[::1]:27077" + path},
      {"http://coordinator.example", std::nullopt},
      {"http://localhost:27077", std::nullopt},
      {"http://127.0.0.1@coordinator.example", std::nullopt},
      {"https://user@coordinator.example", std::nullopt},
      {"https://coordinator.example/base", std::nullopt},
      {"https://coordinator.example?", std::nullopt},
      {"https://coordinator.example#", std::nullopt},
      {"wss://coordinator.example", std::nullopt},
      {"coordinator.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto url = webSocketUrl(c.origin, path);
    if (c.url) {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(*url, *c.url);
    } else {
      EXPECT_FALSE(url.has_value()) << *url;
    }
  }
}

}  // namespace
}  // namespace net
