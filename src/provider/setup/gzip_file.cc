/*
 * Inflates a gzip file on demand: read asks zlib for output and calls fill whenever the input
 * buffer is used up. The zlib stream and the two flags carry the position from one call to the
 * next, so members joined end to end come out as one stream.
 */
#include "provider/setup/gzip_file.h"

#include <algorithm>
#include <cerrno>

#include "core/path_text.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"
#include "provider/setup/temp_files.h"

namespace provider {

namespace {

constexpr std::size_t kInputBuffer = 262144;
// Window bits 15 plus 16: a gzip wrapper, never raw deflate or zlib.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

core::Result<std::unique_ptr<GzipFile>> GzipFile::open(const std::filesystem::path& path) {
  auto opened = platform::openFile(path, {});
  if (!opened) return core::fail(opened.error());
  platform::UniqueFd fd = std::move(*opened);
  std::unique_ptr<GzipFile> f(new GzipFile(std::move(fd), path));
  // zlib keeps a pointer back to z_, so it is started inside the heap object, where its address
  // stays fixed.
  if (inflateInit2(&f->z_, kGzipWindow) != Z_OK) return core::fail("read " + core::utf8Of(path) + ": cannot start zlib");
  return f;
}

GzipFile::GzipFile(platform::UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)), in_(new unsigned char[kInputBuffer]) {}

GzipFile::~GzipFile() { inflateEnd(&z_); }

core::Result<void> GzipFile::fill() {
  auto n = platform::readSome(fd_.get(), std::span<char>(reinterpret_cast<char*>(in_.get()), kInputBuffer));
  if (!n) return core::fail(fileError("read", path_, platform::systemCode(n.error()).value()));
  z_.next_in = in_.get();
  z_.avail_in = static_cast<uInt>(*n);
  // Only an empty read marks the end; a short one does not.
  eof_ = *n == 0;
  return {};
}

core::Result<std::size_t> GzipFile::read(char* buffer, std::size_t n) {
  if (n == 0) return std::size_t{0};
  z_.next_out = reinterpret_cast<Bytef*>(buffer);
  // Keeps the count within uInt; a larger request is simply answered in part.
  z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
  const uInt wanted = z_.avail_out;
  // Repeats until there is some output, because inflate can consume a header without producing a
  // byte and a result of 0 means the end.
  while (z_.avail_out == wanted) {
    if (z_.avail_in == 0 && !eof_) {
      if (auto filled = fill(); !filled) return core::fail(filled.error());
    }
    if (between_) {
      // After a member's end only another member may follow; nothing at all is the clean end.
      if (z_.avail_in == 0 && eof_) return std::size_t{0};
      if (inflateReset(&z_) != Z_OK) return core::fail("read " + core::utf8Of(path_) + ": cannot restart zlib");
      between_ = false;
    }
    // The file ended inside a member. Without this test the loop would never finish, as
    // Z_BUF_ERROR is tolerated below.
    if (z_.avail_in == 0 && eof_) return core::fail("read " + core::utf8Of(path_) + ": unexpected end of data");
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      between_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return core::fail("read " + core::utf8Of(path_) + ": " + (z_.msg != nullptr ? z_.msg : "corrupt data"));
    }
  }
  return static_cast<std::size_t>(wanted - z_.avail_out);
}

}  // namespace provider
