// Starts one contained child (a long sleep) and reports its pid, then waits to be killed. Tests kill
// this program with SIGKILL and check that the child went with it.
#include <unistd.h>

#include <cstdio>

#include "platform/containment.h"

int main() {
  auto close = platform::protectChildren();
  if (!close) return 2;
  platform::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  auto child = platform::protectCommand(spec);
  if (!child) return 3;
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  std::fflush(stdout);
  pause();
  return 0;
}
