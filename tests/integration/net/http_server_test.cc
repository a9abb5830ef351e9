// What the HTTP server does with requests it cannot or must not serve, and with handlers that fail: each
// ends its own connection with a reply of the server's own, and the server goes on serving others.
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/tcp.h"
#include "support/http_client.h"
#include "support/raw_http.h"
#include "support/socket_io.h"

namespace {

using testsupport::rawExchange;
using testsupport::rawStatus;

// A server on a thread of its own: "/length" answers the length of the header X-Big, "/throw" throws
// before answering, "/throw-streaming" throws in the middle of a streamed body, "/wait" waits for the
// server to close, "/big" answers a body far larger than the socket buffers; everything else gets "ok".
// Every reply is to carry the field "X-Every-Reply: yes", the server's own refusals included.
class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = net::HttpServer::listen("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    thread_ = std::jthread([this] {
      served_ = server_->serve([this](const net::HttpRequest& req, net::HttpResponse& res) { handle(req, res); },
                               limits(), {{"X-Every-Reply", "yes"}});
    });
  }
  virtual net::ServerLimits limits() const { return {}; }
  void TearDown() override {
    if (server_) server_->close();
    thread_ = {};
  }

  void handle(const net::HttpRequest& req, net::HttpResponse& res) {
    if (req.path == "/length") {
      res.body = std::to_string(req.header("X-Big").value_or("").size());
    } else if (req.path == "/throw") {
      throw std::runtime_error("handler failed");
    } else if (req.path == "/throw-streaming") {
      res.setHeader("Content-Length", "10");
      res.stream = [](const std::function<bool(std::string_view)>& write) {
        write("abc");
        throw std::runtime_error("producer failed");
      };
    } else if (req.path == "/wait") {
      waiting_ = true;
      cancelledInTime_ = !req.ctx.waitFor(std::chrono::seconds(60));
    } else if (req.path == "/big") {
      res.body = std::string(64 << 20, 'b');
    } else {
      res.body = "ok";
    }
  }

  std::string url(const std::string& path) const { return "http://" + server_->address() + path; }

  // A plain request on a new connection still gets its answer.
  void expectStillServing() {
    auto reply = testsupport::httpRequest("GET", url("/ok"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "ok");
  }

  std::unique_ptr<net::HttpServer> server_;
  std::jthread thread_;
  core::Result<void> served_;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> cancelledInTime_{false};
};

std::string get(const std::string& target, const std::string& fields) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n";
}

std::string manyFields(std::size_t total) {
  std::string fields;
  for (int i = 0; fields.size() < total; ++i) fields += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return fields;
}

bool carriesEveryReplyField(const std::string& reply) {
  auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  return head.find("\r\nX-Every-Reply: yes\r\n") != std::string::npos;
}

struct HostileCase {
  const char* name;
  std::string request;
  int status;        // the server's reply
  std::string body;  // the reply's body, when the request is served
};

TEST_F(HttpServerTest, HostileRequestsEndOnlyTheirOwnConnection) {
  // Beast holds a field value of at most 65,533 bytes; the header section limit keeps every value below.
  const HostileCase cases[] = {
      {"a large value within the header limit is served whole", get("/length", "X-Big: " + std::string(60000, 'v') + "\r\n"),
       200, "60000"},
      {"value one byte under what a field can hold", get("/length", "X-Big: " + std::string(65533, 'v') + "\r\n"), 431, ""},
      {"value exactly over what a field can hold", get("/length", "X-Big: " + std::string(65534, 'v') + "\r\n"), 431, ""},
      {"value far over what a field can hold", get("/length", "X-Big: " + std::string(300000, 'v') + "\r\n"), 431, ""},
      {"field name over what a field can hold", get("/ok", std::string(65534, 'n') + ": v\r\n"), 431, ""},
      {"header section of 1 MiB in small fields", get("/ok", manyFields(1 << 20)), 431, ""},
      {"malformed request line", "GET\r\n\r\n", 400, ""},
      {"request line with a bad version", "GET / HTTP/x.y\r\nHost: x\r\n\r\n", 400, ""},
      {"bad chunk", "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"length that is not a number", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\na", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rawExchange(server_->address(), c.request);
    EXPECT_EQ(rawStatus(reply), c.status) << reply.substr(0, 200);
    EXPECT_TRUE(carriesEveryReplyField(reply)) << reply.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    }
    expectStillServing();
  }
}

TEST_F(HttpServerTest, FailingHandlersEndOnlyTheirOwnConnection) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    std::string body;  // what arrives of the body before the connection ends
  };
  const Case cases[] = {
      {"handler throws before answering", "/throw", 500, "500 Internal Server Error"},
      {"producer throws in the middle of a body", "/throw-streaming", 200, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keep-alive is asked for: the connection still ends, since nothing more on it can be trusted.
    auto reply = rawExchange(server_->address(), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(rawStatus(reply), c.status) << reply;
    EXPECT_TRUE(carriesEveryReplyField(reply)) << reply;
    auto head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(head + 4), c.body);
    expectStillServing();
  }
}

TEST_F(HttpServerTest, CloseEndsIdleAndBusyConnectionsAndServing) {
  // A connection that never sends a request, a handler waiting on its request's context, and a reply
  // whose sending is stuck on a client that read its first bytes and then stopped reading.
  auto hostPort = net::splitHostPort(server_->address());
  ASSERT_TRUE(hostPort);
  auto idle = net::dialTCP(core::Context::background(), hostPort->first, hostPort->second, std::chrono::seconds(5));
  ASSERT_TRUE(idle) << idle.error().message();
  auto stalled = testsupport::dialLoopback(hostPort->second);
  ASSERT_TRUE(stalled.valid());
  ASSERT_TRUE(testsupport::sendAll(stalled.get(), get("/big", "")));
  ASSERT_TRUE(testsupport::readExact(stalled.get(), 4096)) << "the reply is being sent";
  std::jthread busy([this] { testsupport::httpRequest("GET", url("/wait")); });
  while (!waiting_) std::this_thread::yield();
  server_->close();
  thread_ = {};  // serve returns only once every connection has ended
  EXPECT_TRUE(served_);
  EXPECT_TRUE(cancelledInTime_);
  EXPECT_TRUE(testsupport::peerClosed(idle->get(), std::chrono::seconds(5)));
}

// A server with few places and a header deadline far beyond the test's bounds, so that only giving a
// place away can let a newcomer in.
class FullHttpServerTest : public HttpServerTest {
 protected:
  net::ServerLimits limits() const override {
    net::ServerLimits l;
    l.maxConnections = 4;
    l.readHeaderTimeout = std::chrono::seconds(120);
    return l;
  }
};

TEST_F(FullHttpServerTest, AWholeRequestIsServedWhileSlowClientsHoldEveryPlace) {
  auto port = static_cast<uint16_t>(std::stoi(server_->address().substr(server_->address().rfind(':') + 1)));
  auto dialSending = [&](std::string_view bytes) {
    auto fd = testsupport::dialLoopback(port);
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(testsupport::sendAll(fd.get(), bytes));
    return fd;
  };
  // Every place is taken, in this order: a request being handled, a header trickling in slowly, a
  // second one as slowly, and one coming in far faster that is not finished either.
  std::jthread busy([this] { testsupport::httpRequest("GET", url("/wait")); });
  while (!waiting_) std::this_thread::yield();
  auto slowest = dialSending("GET /ok");
  auto slow = dialSending("GET /ok");
  auto fast = dialSending("GET /ok HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(30000, 'f'));

  auto reply = rawExchange(server_->address(), get("/ok", ""));
  EXPECT_EQ(rawStatus(reply), 200) << reply;
  // The newcomer's place came from the slowest sender; the others kept theirs.
  EXPECT_TRUE(testsupport::peerClosed(slowest.get(), std::chrono::seconds(5)));

  // The newcomer's place, free again, goes to a third trickler: it has sent as much as the second in
  // less time, so the second is the slower and gives way to the next newcomer.
  auto later = dialSending("GET /ok");
  reply = rawExchange(server_->address(), get("/ok", ""));
  EXPECT_EQ(rawStatus(reply), 200) << reply;
  EXPECT_TRUE(testsupport::peerClosed(slow.get(), std::chrono::seconds(5)));
  EXPECT_FALSE(testsupport::readableWithin(later.get(), std::chrono::milliseconds(100)));
  EXPECT_FALSE(testsupport::readableWithin(fast.get(), std::chrono::milliseconds(100)));
  EXPECT_FALSE(cancelledInTime_) << "the request being handled lost its place";
  server_->close();
}

}  // namespace
