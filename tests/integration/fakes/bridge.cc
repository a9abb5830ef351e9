#include "bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace fakestest {

Bridge::Bridge(std::shared_ptr<fakes::WsLink> link, platform::UniqueFd tcp) : link_(std::move(link)), tcp_(std::move(tcp)) {
  up_ = std::jthread([this] {
    while (auto m = link_->receive(std::chrono::hours(1))) {
      if (!sendAll(tcp_.get(), m->data)) break;
    }
    ::shutdown(tcp_.get(), SHUT_RDWR);
  });
  down_ = std::jthread([this] {
    char buf[65536];
    for (ssize_t n; (n = ::read(tcp_.get(), buf, sizeof buf)) > 0;) link_->send(std::string(buf, static_cast<std::size_t>(n)));
    link_->drop();
  });
}

Bridge::~Bridge() {
  link_->drop();
  ::shutdown(tcp_.get(), SHUT_RDWR);
  up_.join();
  down_.join();
}

}  // namespace fakestest
