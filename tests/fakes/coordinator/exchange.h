#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

// One request as the fake coordinator received it (an HTTP request or a WebSocket upgrade request).
struct Received {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool tls = false;        // arrived on the https listener
  bool upgrade = false;    // a WebSocket upgrade request
  std::chrono::system_clock::time_point at;

  // The first value of the header (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The credentials after "Bearer " in Authorization, or nothing without that header or scheme.
  std::optional<std::string> bearer() const;
  // The body as JSON, or a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// The reply to one request, with the faults a test may ask for.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The body comes from this file region instead of `body` (streamed, never held whole).
  struct FileRegion {
    std::filesystem::path path;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::optional<FileRegion> file;

  // Announces this Content-Length instead of the true length (a truncated or overlong body).
  std::optional<uint64_t> contentLength;
  // Sends the body with chunked transfer coding, without a Content-Length.
  bool chunked = false;
  // Waits this long before the status line.
  std::chrono::milliseconds delay{0};
  // Closes the connection after this many body bytes.
  std::optional<uint64_t> cutAfter;
  // Stops after this many body bytes and holds the connection open until the client goes away or the
  // fake stops (for cancellation during a transfer).
  std::optional<uint64_t> stallAfter;
  // Closes the connection without any reply.
  bool hangUp = false;

  Reply& header(std::string name, std::string value);

  static Reply json(int status, const nlohmann::json& body);
  // A JSON object {"error": text}, as the coordinator reports failures.
  static Reply error(int status, std::string text);
  static Reply text(int status, std::string body, std::string contentType = "text/plain");
  static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const Received&)>;

}  // namespace fakes
