#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/coordinator/exchange.h"

namespace fakes {

// The part of a file a Range header asks for.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// Reads one "bytes=first-[last]" or "bytes=-suffix" range as a plain file server does: anything else,
// several ranges included, asks for the whole file; a start at or beyond the end cannot be satisfied.
ByteRange parseRange(std::optional<std::string_view> header, uint64_t size);

// The reply for a GET of `file`: 200 with the whole file, 206 with "Content-Range: bytes a-b/size", or 416.
Reply fileReply(const Received& request, const std::filesystem::path& file);

// Serves the files named by their exact paths ("/ai/shared/weights/<digest>.gguf" -> a file on disk).
Handler serveFiles(std::map<std::string, std::filesystem::path> byPath);

}  // namespace fakes
