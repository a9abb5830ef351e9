#include "net/http_request_reader.h"

#include <boost/beast/http.hpp>
#include <exception>
#include <string>

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Header sections up to this size are read. Beast keeps a field value of at most 65,533 bytes and throws
// for a longer one, so the limit stays below what a single value can reach: a section this size, request
// line and field name included, cannot hold a value that long.
constexpr uint32_t kHeaderLimit = 64 << 10;

// The source as a synchronous stream for Beast's reader, which reads into one buffer at a time.
struct SourceStream {
  RequestSource& source;
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) return source.readSome(*it, ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

RequestRead failed(RequestRead::Failure failure) {
  RequestRead read;
  read.failure = failure;
  return read;
}

}  // namespace

RequestRead readRequest(RequestSource& source, beast::flat_buffer& buffer, uint64_t bodyLimit,
                        const std::function<bool(const beast::error_code&)>& quiet) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(bodyLimit);
  SourceStream stream{source};
  beast::error_code ec;
  bool bodyTooLarge = false;
  try {
    http::read_header(stream, buffer, parser, ec);
    // A declared length over the limit is known from the header alone; the handler still answers.
    bodyTooLarge = ec == http::error::body_limit;
    if (ec && !bodyTooLarge) {
      if (ec == http::error::header_limit) return failed(RequestRead::Failure::kHeaderTooLarge);
      return failed(quiet(ec) ? RequestRead::Failure::kEnded : RequestRead::Failure::kBadRequest);
    }
    if (!bodyTooLarge && !parser.is_done()) {
      source.beforeBody();
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        bodyTooLarge = true;
      } else if (ec) {
        if (ec == http::error::bad_chunk || ec == http::error::bad_content_length) {
          return failed(RequestRead::Failure::kBadRequest);
        }
        return failed(RequestRead::Failure::kEnded);
      }
    }
  } catch (const std::exception&) {
    // The parser refused the request in its own way (a field it cannot hold, memory): a bad request.
    return failed(RequestRead::Failure::kBadRequest);
  }

  auto& msg = parser.get();
  RequestRead read;
  read.request.method = std::string(msg.method_string());
  read.request.target = std::string(msg.target());
  read.request.path = read.request.target.substr(0, read.request.target.find('?'));
  for (const auto& field : msg) {
    read.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  read.request.body = std::move(msg.body());
  read.request.bodyTooLarge = bodyTooLarge;
  read.version = msg.version();
  read.keepAlive = msg.keep_alive() && !bodyTooLarge;
  return read;
}

}  // namespace net
