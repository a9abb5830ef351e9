/*
 * Runs one copying thread per direction; when either stops, it closes the end the other is waiting
 * on, so both finish.
 */
#include "bridge.h"

#include "platform/io.h"
#include "platform/socket.h"
#include "support/socket_io.h"

namespace fakestest {

Bridge::Bridge(std::shared_ptr<fakes::WsLink> link, platform::UniqueFd tcp) : link_(std::move(link)), tcp_(std::move(tcp)) {
  up_ = std::jthread([this] {
    while (auto m = link_->receive(std::chrono::hours(1))) {
      if (!testsupport::sendAll(tcp_.get(), m->data)) break;
    }
    platform::shutdownSocket(tcp_.get());
  });
  down_ = std::jthread([this] {
    char buf[65536];
    for (;;) {
      auto n = platform::readSome(tcp_.get(), buf);
      if (!n || *n == 0) break;
      link_->send(std::string(buf, *n));
    }
    link_->drop();
  });
}

Bridge::~Bridge() {
  // Both ends are closed before the joins, since either thread may be blocked on them.
  link_->drop();
  platform::shutdownSocket(tcp_.get());
  up_.join();
  down_.join();
}

}  // namespace fakestest
