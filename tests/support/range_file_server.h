#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"

namespace testsupport {

// How the server misbehaves for one path; the defaults answer like a correct file server.
struct FileScript {
  int status = 0;                           // answer this status instead (with the whole file as body)
  bool ignoreRange = false;                 // answer 200 with the whole file even when a Range was asked
  std::optional<std::string> contentRange;  // send this Content-Range with a 206 instead of the true one
  std::string contentEncoding;              // sent as Content-Encoding when not empty
  int64_t cutAfter = -1;                    // send only this many body bytes, though the full length is declared
  std::string extra;                        // bytes sent after the file (counted in Content-Length)
  std::optional<std::string> contentLength; // declare this Content-Length instead of the true one
  bool chunked = false;                     // send without Content-Length
  // Pace: the body goes out in pieces of `pieceBytes` with `pieceDelay` between them.
  int64_t pieceBytes = 1 << 20;
  std::chrono::milliseconds pieceDelay{0};

  // Chainable setters: FileScript().withStatus(404), FileScript().cutAt(1000).paced(4096, 10ms), …
  FileScript& withStatus(int s) { return status = s, *this; }
  FileScript& ignoringRange() { return ignoreRange = true, *this; }
  FileScript& withContentRange(std::string v) { return contentRange = std::move(v), *this; }
  FileScript& withEncoding(std::string v) { return contentEncoding = std::move(v), *this; }
  FileScript& cutAt(int64_t bytes) { return cutAfter = bytes, *this; }
  FileScript& withExtra(std::string bytes) { return extra = std::move(bytes), *this; }
  FileScript& withLength(std::string v) { return contentLength = std::move(v), *this; }
  FileScript& chunkedBody() { return chunked = true, *this; }
  FileScript& paced(int64_t bytes, std::chrono::milliseconds delay) {
    pieceBytes = bytes;
    pieceDelay = delay;
    return *this;
  }
};

// What the server received.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> acceptEncoding;
};

// A scriptable HTTP file server for download tests: files by path, served with Range / 206 /
// Content-Range like a correct server unless a script says otherwise, redirects and chains of them,
// 404 for what it does not know. It is a handler function (handle), so any server can mount it on its
// routes; LoopbackServer serves it on a port of its own.
class RangeFileServer {
 public:
  // Serves `content` at `path`.
  void addFile(const std::string& path, std::string content, FileScript script = {});
  // Serves the file on disk at `file`, read while it is sent (for files too large to hold in memory).
  void addDiskFile(const std::string& path, std::filesystem::path file, FileScript script = {});
  // Answers `path` with `status` and the Location `location`.
  void addRedirect(const std::string& path, const std::string& location, int status = 302);
  // `count` redirects: `prefix`0 → `hopOrigin``prefix`1 → … → `prefix`<count-1> → `finalLocation`. The
  // transfer starts at `prefix`0.
  void addRedirectChain(const std::string& prefix, int count, const std::string& hopOrigin,
                        const std::string& finalLocation);
  // Replaces the script of a file already added.
  void setScript(const std::string& path, FileScript script);

  std::vector<ReceivedRequest> requests() const;
  void clearRequests();

  void handle(const net::HttpRequest& req, net::HttpResponse& res);
  net::HttpHandler handler() {
    return [this](const net::HttpRequest& req, net::HttpResponse& res) { handle(req, res); };
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> content;  // or
    std::filesystem::path file;
    int64_t size = 0;
    FileScript script;
    std::optional<std::string> location;
    int redirectStatus = 0;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<ReceivedRequest> requests_;
};

// An HttpServer on a loopback port of its own, serving one handler on a thread until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::HttpHandler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  uint16_t port() const;

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::jthread thread_;
};

}  // namespace testsupport
