#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

void ignoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

void ignoreBrokenPipesOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace platform
