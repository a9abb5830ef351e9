#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace fakestest {

// A plain TCP connection to 127.0.0.1:<port> (invalid when nothing listens).
platform::UniqueFd connectLoopback(uint16_t port);
bool sendAll(int fd, std::string_view bytes);
// Exactly `n` bytes; nothing when the peer closed or `timeout` passed first.
std::optional<std::string> readExact(int fd, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether the peer closed the connection (an end of stream within `timeout`, with no data first).
bool peerClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace fakestest
