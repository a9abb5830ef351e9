// The gzip reader of downloaded archives, against zlib driven directly over the same bytes in memory:
// both must agree on whether the file is whole gzip (members one after the other, nothing else) and,
// when it is, on every decompressed byte. The input is written to a file, as the reader reads files.
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "provider/setup/gzip_file.h"

namespace fs = std::filesystem;

namespace {

// A file in memory where the system offers a folder for one: it is rewritten for every input.
fs::path scratchFile() {
  std::error_code ec;
  fs::path root = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                     : fs::temp_directory_path();
  return root / ("tessaryn-fuzz-gzip-" + std::to_string(::getpid()) + ".gz");
}

struct Scratch {
  fs::path path = scratchFile();
  ~Scratch() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The whole content, or nothing when the bytes are not a sequence of complete gzip members.
std::optional<std::string> reference(const uint8_t* data, std::size_t size) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char buffer[65536];
  bool ended = false;  // the last member ended
  std::optional<std::string> result;
  for (;;) {
    if (ended) {
      if (z.avail_in == 0) {
        result = std::move(out);
        break;
      }
      if (inflateReset(&z) != Z_OK) std::abort();
      ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
      break;  // damaged, or the input stops inside a member
    }
  }
  inflateEnd(&z);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Scratch scratch;
  std::ofstream(scratch.path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto file = provider::GzipFile::open(scratch.path);
  if (!file) std::abort();
  std::string got;
  bool whole = false;
  // Odd read sizes, so that member ends fall inside a read as often as at its edge.
  char buffer[4099];
  for (std::size_t n = 1;; n = (n + 997) % sizeof buffer + 1) {
    auto read = (*file)->read(buffer, n);
    if (!read) break;
    if (*read > n) std::abort();
    if (*read == 0) {
      whole = true;
      break;
    }
    got.append(buffer, *read);
  }
  auto expected = reference(data, size);
  if (whole != expected.has_value()) std::abort();
  if (whole && got != *expected) std::abort();
  return 0;
}
