// The HTTP server's request reading, as its connections read: the input arrives in pieces whose sizes the
// first byte chooses, and requests are read one after another from the same buffer (pipelined) until
// one cannot be read or the client does not keep the connection. The bytes come from memory: over a
// loopback socket a run cost a millisecond, nearly all of it outside the parser.
#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/asio/error.hpp>

#include "net/http_request_reader.h"
#include "support/fuzz_input.h"

namespace {

class MemorySource final : public net::RequestSource {
 public:
  MemorySource(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}
  std::size_t readSome(boost::asio::mutable_buffer into, boost::beast::error_code& ec) override {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = std::min({into.size(), piece_, rest_.size()});
    std::memcpy(into.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Pieces of 1 to 64 bytes, or everything at once.
  std::size_t piece = data[0] < 64 ? data[0] + 1u : size;
  MemorySource source(fuzzsupport::text(data + 1, size - 1), piece);
  boost::beast::flat_buffer buffer;
  auto quiet = [](const boost::beast::error_code& ec) { return ec == boost::asio::error::eof; };
  for (;;) {
    auto read = net::readRequest(source, buffer, 4096, quiet);
    if (read.failure != net::RequestRead::Failure::kNone || !read.keepAlive) break;
    // What the handler would look at.
    (void)read.request.header("Content-Type");
  }
  return 0;
}
