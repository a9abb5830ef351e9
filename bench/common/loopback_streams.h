#pragma once

// Byte streams over loopback sockets for the throughput benchmarks: the sending and draining ends of a
// stream, and the two baselines every tunnel or relay figure is judged against, a plain socket copy and a
// plain two-hop proxy, each measured in wall time and in the CPU time of every thread of the process.
//
// Contract: a stream is `n` bytes of a fixed test pattern sent in 64 KiB pieces, as a streaming client
// sends tensor data. Errors: a socket call that fails or a peer that ends early throws
// std::runtime_error (a benchmark that cannot run has no figure). Thread-safety: none kept; a measured run
// counts the whole process's CPU time, so run one at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace benchsupport {

inline constexpr std::size_t kStreamChunk = 64 * 1024;

// Sends all of `data` on the socket `fd`.
void sendAll(int fd, std::string_view data);
// Sends `n` bytes of the pattern in kStreamChunk pieces.
void sendStream(int fd, uint64_t n);
// Reads and drops exactly `n` bytes.
void drain(int fd, uint64_t n);
// The pattern's first kStreamChunk bytes.
std::string_view streamPattern();

// The CPU time of every thread of this process so far, user and system, in seconds.
double processCPUSeconds();

// One measured run: its wall time and the CPU time the process took meanwhile, in seconds.
struct Run {
  double wall = 0;
  double cpu = 0;
};

// `n` bytes from a sending thread over one loopback connection to a draining reader.
Run plainLoopbackCopy(uint64_t n);
// The same over two loopback connections with a thread copying from one to the other in kStreamChunk
// pieces: the cheapest tunnel or relay that copies the bytes it carries.
Run plainLoopbackProxy(uint64_t n);

}  // namespace benchsupport
