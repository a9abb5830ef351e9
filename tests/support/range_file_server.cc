/*
 * Answers requests from a table of entries, each a memory file, a disk file or a redirect, with a
 * script that can distort the reply. handle records the request and copies its entry under mu_,
 * then settles status, byte range and headers without the lock. The body is left to a stream
 * function that produces it piece by piece. LoopbackServer is independent of this table: it runs
 * whatever handler it is given on its own thread.
 */
#include "support/range_file_server.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// "bytes=<first>-" or "bytes=<first>-<last>"; nothing when the header says anything else.
std::optional<std::pair<int64_t, std::optional<int64_t>>> parseRange(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  // A dash in first place is the suffix form, such as "bytes=-500", which is not supported; handle
  // then answers 416.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  try {
    int64_t first = std::stoll(std::string(value.substr(0, dash)));
    std::string rest(value.substr(dash + 1));
    if (rest.empty()) return std::make_pair(first, std::optional<int64_t>());
    // "bytes=100-199" gives 100 and 199, both inclusive. Text that is not a number, or is too
    // large, throws and ends as nothing.
    return std::make_pair(first, std::optional<int64_t>(std::stoll(rest)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void RangeFileServer::addFile(const std::string& path, std::string content, FileScript script) {
  std::lock_guard lock(mu_);
  Entry e;
  // The size has to be taken before content is moved away on the next line.
  e.size = static_cast<int64_t>(content.size());
  // Shared so that the copy of the entry made for each request does not copy the file's bytes.
  e.content = std::make_shared<const std::string>(std::move(content));
  e.script = std::move(script);
  entries_[path] = std::move(e);
}

void RangeFileServer::addDiskFile(const std::string& path, std::filesystem::path file, FileScript script) {
  std::lock_guard lock(mu_);
  Entry e;
  // The size is fixed now and throws if the file cannot be examined. The file should keep its
  // length while it is served, as ranges and headers rely on this number.
  e.size = static_cast<int64_t>(std::filesystem::file_size(file));
  e.file = std::move(file);
  e.script = std::move(script);
  entries_[path] = std::move(e);
}

void RangeFileServer::addRedirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mu_);
  Entry e;
  e.location = location;
  e.redirectStatus = status;
  entries_[path] = std::move(e);
}

void RangeFileServer::addRedirectChain(const std::string& prefix, int count, const std::string& hopOrigin,
                                       const std::string& finalLocation) {
  for (int i = 0; i < count; ++i) {
    // With count 3 and prefix "/r", /r0 leads to /r1 and /r1 to /r2, both on hopOrigin, and /r2 to
    // finalLocation. A count of 0 adds nothing.
    std::string next = i + 1 < count ? hopOrigin + prefix + std::to_string(i + 1) : finalLocation;
    // addRedirect takes mu_ itself, so this loop must not hold it.
    addRedirect(prefix + std::to_string(i), next);
  }
}

void RangeFileServer::setScript(const std::string& path, FileScript script) {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range when the path was never added.
  entries_.at(path).script = std::move(script);
}

std::vector<ReceivedRequest> RangeFileServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RangeFileServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void RangeFileServer::handle(const net::HttpRequest& req, net::HttpResponse& res) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto header = [&](const char* name) -> std::optional<std::string> {
      auto v = req.header(name);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    // Recorded before the lookup, so requests that end in 404 are counted too.
    requests_.push_back(ReceivedRequest{req.method, req.path, header("Range"), header("Accept-Encoding")});
    auto it = entries_.find(req.path);
    if (it == entries_.end()) {
      res.status = 404;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    // Works on a copy from here on: a later setScript affects new requests, not a reply already
    // under way.
    entry = it->second;
  }
  if (entry.location) {
    res.status = entry.redirectStatus;
    res.setHeader("Location", *entry.location);
    return;
  }

  const FileScript& script = entry.script;
  // The range is half open: end is one past the last byte to send.
  int64_t start = 0, end = entry.size;
  res.status = 200;
  auto range = req.header("Range");
  // A scripted status takes precedence over any Range header, and the whole file stays selected.
  if (script.status != 0) {
    res.status = script.status;
  } else if (range && !script.ignoreRange) {
    auto parsed = parseRange(*range);
    // A first byte at or past the end cannot be served. For an empty file this refuses every
    // range.
    if (!parsed || parsed->first >= entry.size) {
      res.status = 416;
      res.setHeader("Content-Range", "bytes */" + std::to_string(entry.size));
      return;
    }
    start = parsed->first;
    // The header's last byte is inclusive, hence the + 1, and is cut to the file's size. For 1000
    // bytes, "bytes=900-1999" gives end = min(1000, 2000) = 1000 and the reply "bytes
    // 900-999/1000".
    if (parsed->second) end = std::min(end, *parsed->second + 1);
    res.status = 206;
    res.setHeader("Content-Range", script.contentRange.value_or("bytes " + std::to_string(start) + "-" +
                                                                std::to_string(end - 1) + "/" +
                                                                std::to_string(entry.size)));
  }
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("Content-Type", "application/octet-stream");
  if (!script.contentEncoding.empty()) res.setHeader("Content-Encoding", script.contentEncoding);
  const int64_t length = end - start + static_cast<int64_t>(script.extra.size());
  if (!script.chunked) res.setHeader("Content-Length", script.contentLength.value_or(std::to_string(length)));
  // A negative cutAfter means no cut, while 0 sends no body at all. The declared length above is
  // unaffected, so the client sees the transfer break off early.
  const int64_t sendLimit = script.cutAfter >= 0 ? std::min(script.cutAfter, length) : length;

  core::Context ctx = req.ctx;
  // The body is produced after handle has returned, so everything is captured by value. This
  // includes script, a reference to the local entry, whose object is copied.
  res.stream = [entry, script, start, end, sendLimit, ctx](const std::function<bool(std::string_view)>& write) {
    std::ifstream file;
    if (!entry.file.empty()) file.open(entry.file, std::ios::binary);
    std::string piece;
    int64_t sent = 0;
    while (sent < sendLimit && !ctx.done()) {
      // The delay comes before each piece except the first, and a wait that reports false ends the
      // body.
      if (sent > 0 && script.pieceDelay.count() > 0 && !ctx.waitFor(script.pieceDelay)) break;
      // pieceBytes must be positive, or the loop would make no progress.
      int64_t n = std::min(script.pieceBytes, sendLimit - sent);
      // One piece may span the end of the file range and the start of extra. With 10 range bytes,
      // 4 extra bytes and pieces of 6, the second piece starts at sent = 6 and takes 4 bytes from
      // the file and 2 from extra.
      int64_t fileLeft = std::max<int64_t>(0, (end - start) - sent);
      int64_t fromFile = std::min(n, fileLeft);
      piece.resize(static_cast<std::size_t>(n));
      if (fromFile > 0) {
        if (entry.content) {
          entry.content->copy(piece.data(), static_cast<std::size_t>(fromFile), static_cast<std::size_t>(start + sent));
        } else if (!file.seekg(start + sent) || !file.read(piece.data(), fromFile)) {
          // A failed or short read ends the body without sending this piece.
          break;
        }
      }
      if (n > fromFile) {
        // The position in extra is the body position less the range's length: 6 + 4 - 10 = 0 for
        // that second piece, and 12 + 0 - 10 = 2 for the third.
        script.extra.copy(piece.data() + fromFile, static_cast<std::size_t>(n - fromFile),
                          static_cast<std::size_t>(sent + fromFile - (end - start)));
      }
      if (!write(piece)) break;
      sent += n;
    }
  };
}

// The handler runs on the server's thread until destruction, so whatever it refers to must outlive
// this object; RangeFileServer::handler, for one, captures its server's address.
LoopbackServer::LoopbackServer(net::HttpHandler handler) {
  auto server = net::HttpServer::listen("127.0.0.1", 0);
  if (!server) throw std::runtime_error(server.error().message());
  // Must be set before the thread starts, since the thread uses server_ at once.
  server_ = std::move(*server);
  net::ServerLimits limits;
  limits.writeTimeout = std::chrono::seconds(60);
  thread_ = std::jthread([this, handler = std::move(handler), limits] { (void)server_->serve(handler, limits); });
}

LoopbackServer::~LoopbackServer() {
  // Makes serve return, without which the join below would wait forever.
  server_->close();
  thread_.join();
}

std::string LoopbackServer::origin() const { return "http://" + server_->address(); }

uint16_t LoopbackServer::port() const {
  std::string address = server_->address();
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

}  // namespace testsupport
