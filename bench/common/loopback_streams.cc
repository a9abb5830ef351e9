/*
 * Moves counted byte streams over sockets and times two baselines built from them. Each baseline
 * connects its sockets before reading the clocks, sends from a second thread while the caller
 * drains, and joins its threads before taking the figures, so the CPU time covers their work.
 * Failures in the send and drain helpers surface as exceptions.
 */
#include "common/loopback_streams.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/io.h"
#include "support/loopback.h"
#include "support/test_tensors.h"

namespace benchsupport {

namespace {
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
}  // namespace

void sendAll(int fd, std::string_view data) {
  if (!platform::writeAll(fd, data)) throw std::runtime_error("send");
}

// The pattern is made once and lives until the program ends, so the returned view stays valid.
std::string_view streamPattern() {
  static const std::string pattern = testsupport::testTensor("bench.pattern", kStreamChunk);
  return pattern;
}

void sendStream(int fd, uint64_t n) {
  while (n > 0) {
    // The last piece may be short: 150,000 bytes go out as 65,536, 65,536 and 18,928.
    std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(n, kStreamChunk));
    sendAll(fd, streamPattern().substr(0, piece));
    n -= piece;
  }
}

void drain(int fd, uint64_t n) {
  std::string sink(kStreamChunk, '\0');
  while (n > 0) {
    // The read is capped at what is left, so bytes following the counted ones stay in the socket
    // for the next reader.
    ssize_t got = recv(fd, sink.data(), static_cast<std::size_t>(std::min<uint64_t>(n, sink.size())), 0);
    if (got <= 0) throw std::runtime_error("recv");
    n -= static_cast<uint64_t>(got);
  }
}

double processCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Run plainLoopbackCopy(uint64_t n) {
  auto pair = testsupport::loopbackPair();
  double cpu0 = processCPUSeconds();
  auto t0 = Clock::now();
  // Sending needs its own thread: the socket buffers cannot hold a large stream, so a sender with
  // no reader would block.
  std::jthread sender([&] { sendStream(pair.dialled.get(), n); });
  drain(pair.accepted.get(), n);
  sender.join();
  return {since(t0), processCPUSeconds() - cpu0};
}

Run plainLoopbackProxy(uint64_t n) {
  // Bytes go from in.dialled to in.accepted, through the copier to out.dialled, and end at
  // out.accepted.
  auto in = testsupport::loopbackPair(), out = testsupport::loopbackPair();
  double cpu0 = processCPUSeconds();
  auto t0 = Clock::now();
  std::jthread sender([&] { sendStream(in.dialled.get(), n); });
  std::jthread copier([&] {
    std::string buf(kStreamChunk, '\0');
    for (uint64_t left = n; left > 0;) {
      // No cap is needed here, because this connection carries exactly `n` bytes and `left` cannot
      // drop below zero.
      ssize_t got = recv(in.accepted.get(), buf.data(), buf.size(), 0);
      if (got <= 0) return;
      sendAll(out.dialled.get(), std::string_view(buf.data(), static_cast<std::size_t>(got)));
      left -= static_cast<uint64_t>(got);
    }
  });
  drain(out.accepted.get(), n);
  sender.join();
  copier.join();
  return {since(t0), processCPUSeconds() - cpu0};
}

}  // namespace benchsupport
