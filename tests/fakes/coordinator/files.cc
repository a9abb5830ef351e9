/*
 * Turns a Range header and a file size into a reply that names the region of the file to send.
 * parseRange() settles which bytes are wanted, fileReply() maps that answer to a status, headers
 * and a file region, and serveFiles() wraps both in a handler that picks the file by request path.
 * The size is read from disk once per request, and the range and the headers are both worked out
 * from that one value.
 */
#include "fakes/coordinator/files.h"

#include <algorithm>
#include <charconv>

namespace fakes {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be digits: "12x", "-1", an empty text and a value too large for 64 bits all
// give nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parseRange(std::optional<std::string_view> header, uint64_t size) {
  ByteRange whole;
  if (!header) return whole;
  std::string_view spec = trim(*header);
  if (spec.substr(0, 6) != "bytes=") return whole;
  spec = trim(spec.substr(6));
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  std::string_view firstText = trim(spec.substr(0, dash));
  std::string_view lastText = trim(spec.substr(dash + 1));
  if (firstText.empty()) {
    // A suffix: the last N bytes.
    auto n = number(lastText);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {ByteRange::Kind::unsatisfiable, 0, 0};
    // With size 1000, "bytes=-200" gives 800 to 999. A suffix longer than the file is cut to its
    // size, so "bytes=-5000" gives 0 to 999.
    return {ByteRange::Kind::part, size - std::min(*n, size), size - 1};
  }
  auto first = number(firstText);
  std::optional<uint64_t> last;
  if (!lastText.empty()) last = number(lastText);
  if (!first || (!lastText.empty() && !last) || (last && *last < *first)) return whole;
  // An empty file ends here for any start, so size - 1 below cannot wrap around.
  if (*first >= size) return {ByteRange::Kind::unsatisfiable, 0, 0};
  return {ByteRange::Kind::part, *first, last ? std::min(*last, size - 1) : size - 1};
}

Reply fileReply(const Received& request, const std::filesystem::path& file) {
  if (request.method != "GET") return Reply::error(405, "downloads take GET");
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return Reply::error(404, "no such file");
  ByteRange range = parseRange(request.header("Range"), size);
  Reply r;
  r.header("Content-Type", "application/octet-stream");
  r.header("Accept-Ranges", "bytes");
  switch (range.kind) {
    case ByteRange::Kind::whole:
      r.file = Reply::FileRegion{file, 0, size};
      break;
    case ByteRange::Kind::part:
      r.status = 206;
      r.header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
      // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
      r.file = Reply::FileRegion{file, range.first, range.last - range.first + 1};
      break;
    case ByteRange::Kind::unsatisfiable:
      r.status = 416;
      r.header("Content-Range", "bytes */" + std::to_string(size));
      break;
  }
  return r;
}

Handler serveFiles(std::map<std::string, std::filesystem::path> byPath) {
  // The handler owns its copy of the map, so it may outlive the caller's. Paths are compared
  // whole, with no prefix or directory matching.
  return [byPath = std::move(byPath)](const Received& request) {
    auto it = byPath.find(request.path);
    if (it == byPath.end()) return Reply::error(404, "no such file");
    return fileReply(request, it->second);
  };
}

}  // namespace fakes
