#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "net/tcp.h"

namespace testsupport {

LoopbackPair loopbackPair() {
  auto listener = net::listenLoopback();
  if (!listener) throw std::runtime_error(listener.error().message());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  platform::UniqueFd near(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(near.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect on the loopback interface");
  }
  platform::UniqueFd far(accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!far.valid()) throw std::runtime_error("accept on the loopback interface");
  return {std::move(near), std::move(far)};
}

}  // namespace testsupport
