/*
 * Checks a configuration and reports the first problem found. validateConfig has the coordinator
 * URL split into scheme and host by a strict parser, then applies the link rule, the field ranges,
 * the GPU rule and the optional model checks in that order, so a configuration with several
 * problems yields the error of the earliest check. The functions share no state and leave the
 * configuration unchanged.
 */
#include "residentclient/config.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "core/hex.h"
#include "residentclient/errors.h"
#include "residentclient/patterns.h"

namespace residentclient {

namespace {

struct CoordinatorUrl {
  std::string scheme;    // lowercase
  std::string hostname;  // without port or brackets
};

// The cast matters: passing a negative char to the cctype functions is undefined behaviour.
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Empty text passes, so "host" and "host:" are both accepted as having no port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The host of an authority: a name or IPv4 address with an optional ":port", or a bracketed IPv6
// address with an optional ":port". Nothing escaped, no zone.
std::optional<std::string> hostname(std::string_view authority) {
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    // The length leaves out both brackets: in "[::1]:8080" the closing one is at 4, so three
    // characters from 1 give "::1", and the port becomes "8080".
    host = host.substr(1, close - 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    // Splits at the last colon. An IPv6 address without brackets keeps a colon in its host part,
    // which the character check below refuses.
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') {
        return std::nullopt;
      }
    }
  }
  if (!allDigits(port)) return std::nullopt;
  return std::string(host);
}

// Reads an absolute hierarchical URL ("scheme://authority/path") with the path "", "/" or
// "/api/ai/shared" written without escapes, and no user information, query or fragment.
std::optional<CoordinatorUrl> parseCoordinator(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (raw.find_first_of("#?") != std::string_view::npos) return std::nullopt;
  auto colon = raw.find(':');
  // A colon found past position 0 also guarantees that raw[0] exists.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(raw[0])) return std::nullopt;
  CoordinatorUrl url;
  for (char c : raw.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lowercased so that "WSS" matches the plain comparisons in validateConfig.
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = raw.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or no authority at all
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (path != "" && path != "/" && path != "/api/ai/shared") return std::nullopt;
  auto host = hostname(authority);
  if (!host || host->empty()) return std::nullopt;
  url.hostname = std::move(*host);
  return url;
}

bool within(int64_t v, int64_t min, int64_t max) { return v >= min && v <= max; }

}  // namespace

core::Result<void> validateConfig(const Config& c) {
  auto url = parseCoordinator(c.Coordinator);
  if (!url) return core::fail(invalidPrivateConfiguration());
  // Compared as text, so "localhost" or a longer spelling of the IPv6 loopback address does not
  // count and needs wss.
  bool loopback = url->hostname == "127.0.0.1" || url->hostname == "::1";
  if (url->scheme != "wss" && !(url->scheme == "ws" && loopback)) return core::fail(coordinatorRequiresSecureLink());

  // Both ends of each range are allowed, and all these fields share one error, which does not tell
  // which of them failed.
  bool inRange = validName(c.WorkerID) && core::isHex64(c.Token) && c.Runtime.is_absolute() &&
                 c.Model.is_absolute() && core::isHex64(c.StageSHA256) && within(c.Stage, 0, 63) &&
                 within(c.Context, 128, 2048) && within(c.Slots, 1, 2) && within(c.Threads, 1, 4) &&
                 within(c.GPULayers, 0, 999) && within(c.StageBytes, 0, kMaxStageBytes);
  if (!inRange) return core::fail(invalidPrivateConfiguration());
  // The range check has already excluded negative values, so 0 is the only layer count left to
  // refuse here.
  if (c.RequireGPU && c.GPULayers == 0) return core::fail(gpuRequiredByConfiguration());
  if (!c.ModelSHA256.empty()) {
    // These fields are checked only when a model hash is given. Start must be below End, so 0 to
    // 128 passes and 5 to 5 is refused as empty.
    bool expected = core::isHex64(c.ModelSHA256) && c.Start >= 0 && c.Start < c.End && c.End <= 128 &&
                    within(c.Width, 1, 8192);
    if (!expected) return core::fail(invalidPrivateConfiguration());
  }
  // Tested last, so this error means that the checks above have passed.
  if (!c.ModelURL.empty()) return core::fail(modelDownloadUnsupported());
  return {};
}

}  // namespace residentclient
