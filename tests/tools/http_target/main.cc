// An HTTP server squeezed by a low open-file limit, for tests that flood it with connections. It lowers
// its own descriptor limit, listens on 127.0.0.1, prints "ip:port" on a line, answers "ok" to every
// request and serves until it is killed. Should serving ever end, it prints why and exits with 3.
//
// Usage: tessaryn-http-target <open-file limit> <max connections> <read-header timeout in ms>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "net/http_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <open-file limit> <max connections> <read-header timeout ms>\n", argv[0]);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  auto server = net::HttpServer::listen("127.0.0.1", 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 2;
  }
  net::ServerLimits limits;
  limits.maxConnections = std::strtoul(argv[2], nullptr, 10);
  limits.readHeaderTimeout = std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10));
  std::printf("%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  auto served = (*server)->serve(
      [](const net::HttpRequest&, net::HttpResponse& res) {
        res.setHeader("Content-Type", "text/plain");
        res.body = "ok";
      },
      limits);
  std::printf("serving ended: %s\n", served ? "closed" : served.error().message().c_str());
  std::fflush(stdout);
  return 3;
}
