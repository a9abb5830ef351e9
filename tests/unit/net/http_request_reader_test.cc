#include "net/http_request_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace net {
namespace {

// Bytes in memory, handed out `piece` at a time, then the end of the stream.
class Pieces final : public RequestSource {
 public:
  Pieces(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::size_t readSome(boost::asio::mutable_buffer into, boost::beast::error_code& ec) override {
    if (at_ == bytes_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = std::min({into.size(), piece_, bytes_.size() - at_});
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  void beforeBody() override { ++bodies; }
  int bodies = 0;

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// As the server judges it: the client left before the request's first byte.
bool endOfStream(const boost::beast::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream;
}

// Whatever the pieces the bytes arrive in, the same requests come out, pipelined ones included. A
// chunked body split into pieces of one or two bytes once tripped a wrong assertion of the HTTP parser in
// builds that keep assertions.
TEST(HttpRequestReader, ReadsPipelinedRequestsWhateverThePiecesTheyArriveIn) {
  const std::string bytes =
      "POST /empty HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
      "POST /api/stop?now=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{}\n\r\n0\r\n\r\n"
      "PUT /b HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi"
      "GET /c HTTP/1.0\r\n\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, bytes.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Pieces source(bytes, piece);
    boost::beast::flat_buffer buffer;
    std::vector<RequestRead> reads;
    RequestRead empty = readRequest(source, buffer, 1024, endOfStream);
    ASSERT_EQ(empty.failure, RequestRead::Failure::kNone);
    EXPECT_EQ(empty.request.path, "/empty");
    EXPECT_EQ(empty.request.body, "");
    for (int i = 0; i < 3; ++i) reads.push_back(readRequest(source, buffer, 1024, endOfStream));
    for (const auto& read : reads) ASSERT_EQ(read.failure, RequestRead::Failure::kNone);

    EXPECT_EQ(reads[0].request.method, "POST");
    EXPECT_EQ(reads[0].request.target, "/api/stop?now=1");
    EXPECT_EQ(reads[0].request.path, "/api/stop");
    EXPECT_EQ(reads[0].request.body, "{}\n");
    EXPECT_TRUE(reads[0].keepAlive);
    EXPECT_EQ(reads[1].request.path, "/b");
    EXPECT_EQ(reads[1].request.body, "hi");
    EXPECT_EQ(reads[1].request.header("content-type"), "text/plain");
    EXPECT_EQ(reads[2].request.method, "GET");
    EXPECT_EQ(reads[2].version, 10u);
    EXPECT_FALSE(reads[2].keepAlive);  // HTTP/1.0 without keep-alive
    EXPECT_EQ(source.bodies, 3);       // the three requests whose body followed their header

    // Nothing more: the client's end is a quiet end.
    EXPECT_EQ(readRequest(source, buffer, 1024, endOfStream).failure, RequestRead::Failure::kEnded);
  }
}

TEST(HttpRequestReader, AnswersWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::string bytes;
    RequestRead::Failure failure;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GET\r\n\r\n", RequestRead::Failure::kBadRequest},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", RequestRead::Failure::kBadRequest},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
       RequestRead::Failure::kBadRequest},
      {"header over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       RequestRead::Failure::kHeaderTooLarge},
      {"client gone mid-header", "GET / HTTP/1.1\r\nHo", RequestRead::Failure::kBadRequest},
      {"client gone before a byte", "", RequestRead::Failure::kEnded},
      {"client gone mid-body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", RequestRead::Failure::kEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces source(c.bytes, 5);
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(readRequest(source, buffer, 1024, endOfStream).failure, c.failure);
  }
}

// A body over the limit, declared or chunked, is not read: the handler gets its beginning and the flag,
// and the connection is not kept.
TEST(HttpRequestReader, BodyOverTheLimitIsFlaggedAndEndsTheConnection) {
  for (std::string bytes : {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
                            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'x') + "\r\n0\r\n\r\n"}) {
    Pieces source(bytes, bytes.size());
    boost::beast::flat_buffer buffer;
    auto read = readRequest(source, buffer, 10, endOfStream);
    ASSERT_EQ(read.failure, RequestRead::Failure::kNone);
    EXPECT_TRUE(read.request.bodyTooLarge);
    EXPECT_LE(read.request.body.size(), 10u);
    EXPECT_FALSE(read.keepAlive);
  }
}

}  // namespace
}  // namespace net
