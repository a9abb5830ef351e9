#include "provider/app/options.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

TEST(OptionsTest, ReadsEveryOptionInBothForms) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::optional<uint16_t> port;
    std::string llamaDir;
    bool help, version;
  };
  const std::vector<Case> cases = {
      {{}, nullptr, std::nullopt, "", false, false},
      {{"--port", "8080"}, nullptr, 8080, "", false, false},
      {{"--port=1"}, nullptr, 1, "", false, false},
      {{"--port", "65535"}, nullptr, 65535, "", false, false},
      {{"--llama-dir", "/opt/llama"}, nullptr, std::nullopt, "/opt/llama", false, false},
      {{"--llama-dir=rel/dir"}, nullptr, std::nullopt, "rel/dir", false, false},
      {{}, "/from/env", std::nullopt, "/from/env", false, false},
      {{}, "", std::nullopt, "", false, false},
      {{"--llama-dir", "/option"}, "/from/env", std::nullopt, "/option", false, false},
      {{"-h"}, nullptr, std::nullopt, "", true, false},
      {{"--version", "--port", "9"}, nullptr, 9, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = parseOptions(c.args, c.env);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->llamaDir, c.llamaDir);
    EXPECT_EQ(o->help, c.help);
    EXPECT_EQ(o->version, c.version);
  }
}

TEST(OptionsTest, RefusesWhatItDoesNotKnow) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"serve"}, "unknown argument: serve"},
      {{"--help=yes"}, "unknown argument: --help=yes"},
      {{"--port"}, "option --port needs a value"},
      {{"--port", "0"}, "--port needs a port number from 1 to 65535, not \"0\""},
      {{"--port", "65536"}, "--port needs a port number from 1 to 65535, not \"65536\""},
      {{"--port", "12ab"}, "--port needs a port number from 1 to 65535, not \"12ab\""},
      {{"--port="}, "--port needs a port number from 1 to 65535, not \"\""},
      {{"--llama-dir="}, "--llama-dir needs a folder"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto o = parseOptions(args, nullptr);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), expected);
  }
}

}  // namespace
}  // namespace provider
