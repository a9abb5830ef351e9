#pragma once

#include <memory>
#include <thread>

#include "fakes/coordinator/transport.h"
#include "platform/fd.h"

namespace fakestest {

// The provider's tunnel without a cache: bytes copied both ways between a WebSocket link and a TCP
// connection until either ends; the destructor ends both.
class Bridge {
 public:
  Bridge(std::shared_ptr<fakes::WsLink> link, platform::UniqueFd tcp);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  std::shared_ptr<fakes::WsLink> link_;
  platform::UniqueFd tcp_;
  std::jthread up_, down_;
};

}  // namespace fakestest
