// What a child process receives of the provider's descriptors while the control panel is busy: its
// listener, a connection being answered, the HTTP client's own connection, and a descriptor a library
// opened without close-on-exec. The child lists the descriptors it holds, plainly started and contained.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "platform/containment.h"
#include "platform/process.h"
#include "support/process_util.h"
#include "support/request_in_flight.h"

namespace {

using namespace std::chrono_literals;

// The descriptors the shell running `ls -l` holds, number to target ("socket:[123]", "/dev/null").
std::map<int, std::string> heldBy(const std::string& listing) {
  std::map<int, std::string> held;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto number = line.rfind(' ', arrow - 1);
    held[std::stoi(line.substr(number + 1, arrow - number - 1))] = line.substr(arrow + 4);
  }
  return held;
}

std::string describe(const std::map<int, std::string>& held) {
  std::string text;
  for (const auto& [fd, target] : held) text += std::to_string(fd) + " -> " + target + "\n";
  return text;
}

// A shell that lists its own descriptors (not the last command, so the shell does not become `ls`).
platform::ProcessSpec listingChild() {
  platform::ProcessSpec spec = testsupport::shellScript("ls -l /proc/$$/fd; true");
  spec.out = platform::Stdio::pipe;
  return spec;
}

TEST(ChildDescriptorsTest, ChildrenHoldOnlyTheirStandardStreamsWhileThePanelAnswers) {
  // The product's server answering the product's HTTP client: its listener, the connection it accepted
  // and the client's are all open while the children start.
  testsupport::RequestInFlight exchange;
  // The sockets themselves are close-on-exec, so that no way of starting a program passes them on.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    auto target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (!target.starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    // Network sockets only: libcurl's multi handle keeps a local socket pair of its own for wake-ups,
    // which it creates inheritable and offers no way to create otherwise; closing everything before the
    // program runs keeps that one from children.
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain == AF_UNIX) continue;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " (" << target << ") is inherited";
  }
  // What a library might leave open: a descriptor without close-on-exec.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  struct Case {
    const char* name;
    bool contained;
  };
  for (const Case& c : {Case{"plain", false}, Case{"contained", true}}) {
    SCOPED_TRACE(c.name);
    auto child = c.contained ? platform::protectCommand(listingChild()) : platform::startProcess(listingChild());
    ASSERT_TRUE(child) << child.error().message();
    auto held = heldBy(testsupport::readAll((*child)->takeStdout()));
    EXPECT_TRUE((*child)->wait().success());
    ASSERT_TRUE(held.contains(1)) << "no listing";
    for (const auto& [fd, target] : held) {
      EXPECT_LT(fd, 3) << "the child holds more than its standard streams:\n" << describe(held);
      EXPECT_FALSE(target.starts_with("socket:")) << describe(held);
    }
  }

  ::close(stray);
  std::string error;
  EXPECT_EQ(exchange.finish(&error), 200) << error;
}

}  // namespace
