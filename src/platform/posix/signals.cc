#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe means an interrupt is already pending; dropping this one is what we want.
  ssize_t ignored = write(pipeFds[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void catchInterrupts() {
  if (pipeFds[0] >= 0) return;
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Reads block; only the handler's writes must never block.
  fcntl(pipeFds[0], F_SETFL, 0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitInterrupt() {
  char byte;
  while (read(pipeFds[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform

namespace platform {

namespace {
std::atomic<bool> pipesIgnored = false;
}  // namespace

void ignoreBrokenPipes() {
  signal(SIGPIPE, SIG_IGN);
  pipesIgnored.store(true, std::memory_order_release);
}

bool brokenPipesIgnored() { return pipesIgnored.load(std::memory_order_acquire); }

}  // namespace platform
