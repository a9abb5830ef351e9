#include "provider/app/control_api.h"
#include "provider/status/phases.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/embedded.h"
#include "core/json_writer.h"
#include "provider/coordinator/identity.h"
#include "provider/coordinator/rewards.h"
#include "provider/gpu/detect.h"
#include "provider/modes/collective/start.h"
#include "provider/modes/individual/start.h"
#include "provider/modes/shared/start.h"
#include "provider/setup/install.h"
#include "provider/status/mode.h"
#include "provider/gpu/patterns.h"
#include "provider/app/release.h"

namespace provider {

namespace {

void plainError(net::HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(message) + "\n";
}

// The status is 400 whatever the cause, so a busy slot and a bad payout address differ only in the
// error text.
void jsonError(net::HttpResponse& res, const core::Error& err) {
  core::JsonWriter w;
  w.beginObject().key("error").string(err.message()).endObject();
  res.status = 400;
  res.setHeader("Content-Type", "application/json");
  res.body = w.take() + "\n";
}

void jsonOK(net::HttpResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = R"({"ok":true})";
}

// Equal-length values are compared in time independent of where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string contentType(std::string_view name) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".json", "application/json"},
  };
  for (const auto& k : kinds) {
    if (name.ends_with(k.ext)) return std::string(k.type);
  }
  // Matching is by case-sensitive suffix, and nosniff stops the browser from guessing, so a new
  // kind of page file needs its own row above.
  return "application/octet-stream";
}

// Removes "." and ".." segments and repeated slashes, as a file server must before looking a name up.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes path.size() so that an empty last segment is still visited; i then becomes
  // size + 1 and the loop ends. "/a/../b//c/" leaves b and c, giving "/b/c" without the trailing
  // slash.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x" and the name looked
      // up stays under "ui".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) out += "/" + std::string(seg);
  return out.empty() ? "/" : out;
}

// The page's settings from the release data, as a script the page loads before its own.
std::string settingsScript() {
  core::JsonWriter w;
  w.beginObject();
  w.key("guideURL").string(settings().guideURL);
  w.key("explorerAddressURL").string(settings().explorerAddressURL);
  w.endObject();
  return "window.tessarynSettings = Object.freeze(" + w.take() + ");\n";
}

void servePage(const net::HttpRequest& req, net::HttpResponse& res) {
  std::string path = cleanPath(req.path);
  // Tested before the embedded lookup because this script is generated for each request.
  if (path == "/settings.js") {
    res.status = 200;
    res.setHeader("Content-Type", contentType(path));
    res.body = settingsScript();
    return;
  }
  if (path.ends_with("/index.html")) {
    // The page's canonical address is its folder.
    res.status = 301;
    // Relative to the requested address, so "/index.html" leads to "/", which is served below
    // without another redirect.
    res.setHeader("Location", "./");
    return;
  }
  std::string name = path == "/" ? "ui/index.html" : "ui" + path;
  auto file = core::embeddedFile(name);
  if (!file) return plainError(res, 404, "404 page not found");
  res.status = 200;
  res.setHeader("Content-Type", contentType(name));
  res.body = std::string(*file);
}

// All input is checked before begin is called, so a refused request leaves the status and any
// running operation untouched.
void serveStart(App& a, const ControlRequest& body, net::HttpResponse& res) {
  std::string payout = body.payout;
  if (payout.empty()) {
    auto saved = loadIdentity(a.dataDir());
    if (!saved) return jsonError(res, saved.error());
    // Having no saved identity is not an error here; payout stays empty and goes to the check
    // below.
    if (*saved) payout = (*saved)->payout;
  }
  if (!validPayout(payout)) return jsonError(res, core::Error("Enter your public TESY payout address."));
  if (!body.device.empty() && !RE2::FullMatch(body.device, patterns().deviceID)) {
    return jsonError(res, core::Error("Choose a detected Vulkan device or automatic selection."));
  }
  // Only an omitted limit becomes 32; an explicit 0 is kept. The range applies in all modes,
  // although only the collective one uses the value.
  int64_t cacheGiB = body.cacheGiB.value_or(32);
  if (cacheGiB < 0 || cacheGiB > 1024) return jsonError(res, core::Error("Cache limit must be 0–1024 GiB."));
  auto mode = contributionMode(body.mode, body.shared);
  if (!mode) return jsonError(res, mode.error());

  std::string device = body.device;
  Operation op;
  switch (*mode) {
    case Mode::kShared:
      // The strings are copied because the operation runs on after this request's body is gone.
      // The App can be captured by reference because its destructor joins the operation's thread.
      op = [&a, payout, device](const core::Context& ctx) { return startShared(ctx, a, payout, device); };
      break;
    case Mode::kIndividual:
      op = [&a, payout, device](const core::Context& ctx) { return startIndividual(ctx, a, payout, device); };
      break;
    case Mode::kCollective:
      op = [&a, payout, device, cacheGiB](const core::Context& ctx) {
        return startCollective(ctx, a, payout, device, cacheGiB);
      };
      break;
  }
  // A contribution outlives passing failures: it is started again by itself, with these same arguments.
  auto begun = a.begin(kPhaseStartingModel, std::move(op), Restart::kAfterPassingFailure);
  // An operation waiting for its automatic restart still holds the slot, so a second start is
  // refused then too.
  if (!begun) return jsonError(res, begun.error());
  jsonOK(res);
}

// Uses begin's default, Restart::kNever, so a failed detection or installation ends in "Error" and
// is not repeated.
void serveOperation(App& a, std::string_view phase, Operation op, net::HttpResponse& res) {
  auto begun = a.begin(phase, std::move(op));
  if (!begun) return jsonError(res, begun.error());
  jsonOK(res);
}

// A cache limit is a whole number. One beyond the 64-bit range (the parser holds those above the
// unsigned range as floating point, which is exact for whole numbers that large) is held at the nearest
// bound, so the start route refuses it as out of range like any other, instead of as a malformed request.
// A fraction is not a limit at all.
std::optional<int64_t> cacheLimitOf(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    return n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n) : INT64_MAX;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is the first double beyond the positive range. -2^63 is in range, but as a double it can only
    // come from a literal beyond it (-2^63 itself is read as an integer), rounded.
    constexpr double kBeyond = 9223372036854775808.0;
    if (d >= kBeyond) return INT64_MAX;
    if (d <= -kBeyond) return INT64_MIN;
  }
  return std::nullopt;
}

}  // namespace

core::Result<ControlRequest> decodeControlRequest(std::string_view body) {
  using nlohmann::json;
  json value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;  // reads one value; what follows it is left unread
  } catch (const json::exception&) {
    return core::fail("invalid JSON");
  }
  ControlRequest req;
  if (value.is_null()) return req;
  if (!value.is_object()) return core::fail("not a JSON object");
  auto text = [&](const char* name, std::string& out) -> bool {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("payout", req.payout) || !text("device", req.device) || !text("mode", req.mode)) {
    return core::fail("wrong member type");
  }
  if (auto it = value.find("shared"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::fail("wrong member type");
    req.shared = it->get<bool>();
  }
  if (auto it = value.find("cacheGiB"); it != value.end() && !it->is_null()) {
    auto limit = cacheLimitOf(*it);
    if (!limit) return core::fail("wrong member type");
    req.cacheGiB = *limit;
  }
  return req;
}

// A non-empty mode wins and shared is then ignored. Without a mode, shared true gives kCollective,
// not kShared, which is the choice when both are absent.
core::Result<Mode> contributionMode(const std::string& mode, std::optional<bool> shared) {
  if (mode.empty()) return shared ? (*shared ? Mode::kCollective : Mode::kIndividual) : Mode::kShared;
  if (auto named = modeNamed(mode)) return *named;
  return core::fail("Choose shared-model, independent-model or legacy RPC contribution.");
}

const net::HeaderFields& panelHeaders() {
  // No-store keeps the session's replies out of every cache; nosniff and the same-origin resource policy
  // keep other web pages from loading the panel's replies as scripts, styles or images, through which they
  // could tell that a provider runs here; the content policy keeps the page to its own files.
  static const net::HeaderFields fields = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  };
  return fields;
}

core::Result<void> servePanel(net::HttpServer& server, App& a, const net::ServerLimits& limits) {
  return server.serve([&a](const net::HttpRequest& req, net::HttpResponse& res) { handler(a, req, res); }, limits,
                      panelHeaders());
}

void handler(App& a, const net::HttpRequest& req, net::HttpResponse& res) {
  if (req.header("Host").value_or("") != a.host()) return plainError(res, 403, "Invalid host");
  if (!req.path.starts_with("/api/")) {
    if (req.method != "GET") return plainError(res, 405, "Method not allowed");
    return servePage(req, res);
  }
  if (!sameSecret(req.header("Authorization").value_or(""), "Bearer " + a.session())) {
    return plainError(res, 401, "Unauthorized");
  }
  if (auto origin = req.header("Origin"); origin && !origin->empty() && *origin != "http://" + a.host()) {
    return plainError(res, 403, "Invalid origin");
  }
  if (req.method == "GET" && req.path == "/api/status") {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    a.readStatus([&](const State& s) {
      core::JsonWriter w;
      writeState(w, s);
      res.body = w.take() + "\n";
    });
    return;
  }
  if (req.method != "POST") return plainError(res, 405, "Method not allowed");
  if (req.bodyTooLarge || req.body.size() > kControlBodyLimit) return plainError(res, 400, "Invalid request");
  auto body = decodeControlRequest(req.body);
  if (!body) return plainError(res, 400, "Invalid request");

  if (req.path == "/api/start") return serveStart(a, *body, res);
  if (req.path == "/api/stop") {
    a.stop();
    return jsonOK(res);
  }
  if (req.path == "/api/devices") {
    return serveOperation(a, kPhaseDetectingGPUs, [&a](const core::Context& ctx) { return detect(ctx, a); }, res);
  }
  if (req.path == "/api/install") {
    return serveOperation(a, kPhaseInstalling, [&a](const core::Context& ctx) { return installRuntime(ctx, a); }, res);
  }
  if (req.path == "/api/rewards") {
    auto refreshed = refreshRewards(req.ctx, a);
    if (!refreshed) return jsonError(res, refreshed.error());
    return jsonOK(res);
  }
  plainError(res, 404, "404 page not found");
}

}  // namespace provider
