// A local flood of idle connections against a server with few descriptors: the server may make clients
// wait, but it keeps serving, and a plain request still gets its answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcp.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

struct FloodCase {
  const char* name;
  int openFiles;       // the server's descriptor limit
  int maxConnections;  // its connection cap
  int readHeaderMs;    // how long an accepted connection may stay silent
};

TEST(DescriptorFlood, ServerOutlastsAFloodOfIdleConnections) {
  const FloodCase cases[] = {
      // The cap is out of reach: accepting runs out of descriptors and must wait until silent
      // connections time out and give theirs back.
      {"descriptors run out before the cap", 64, 10000, 200},
      // The cap is reached first: silent connections give way to newcomers long before they time out.
      {"the cap is reached before the descriptors", 64, 8, 60000},
  };
  constexpr int kFlood = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessSpec spec;
    spec.program = testsupport::binDir() / "tessaryn-http-target";
    spec.args = {std::to_string(c.openFiles), std::to_string(c.maxConnections), std::to_string(c.readHeaderMs)};
    spec.out = platform::Stdio::pipe;
    spec.err = platform::Stdio::inherit;
    auto target = platform::startProcess(spec);
    ASSERT_TRUE(target) << target.error().message();
    auto out = (*target)->takeStdout();
    std::string address = testsupport::readLine(out);
    auto hostPort = net::splitHostPort(address);
    ASSERT_TRUE(hostPort) << "no address from the target: " << address;

    std::vector<platform::UniqueFd> flood;
    for (int i = 0; i < kFlood; ++i) {
      auto fd = net::dialTCP(core::Context::background(), hostPort->first, hostPort->second, std::chrono::seconds(5));
      ASSERT_TRUE(fd) << fd.error().message();
      flood.push_back(std::move(*fd));
    }
    // Queued behind the whole flood, which stays open.
    auto reply = testsupport::httpRequest("GET", "http://" + address + "/ok");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "ok");
    EXPECT_FALSE((*target)->tryWait()) << "serving ended: " << testsupport::readLine(out);
    (*target)->kill();
    (*target)->wait();
  }
}

}  // namespace
