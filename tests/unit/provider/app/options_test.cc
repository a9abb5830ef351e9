/*
 * Runs parseOptions over two tables, one of argument lists that must parse and one of lists that
 * must be refused. Each row is parsed afresh, with its arguments in the trace so that a failure
 * shows which row broke. Accepted rows compare the port, the folder and both flags. Refused rows
 * compare the whole message, so rewording a text in the parser means rewording it here.
 */
#include "provider/app/options.h"

#include <gtest/gtest.h>

#include "core/path_text.h"

namespace provider {
namespace {

TEST(OptionsTest, ReadsEveryOptionInBothForms) {
  struct Case {
    std::vector<std::string> args;
    // An unset variable is nullopt and a set but empty one is "", and both must leave llamaDir
    // empty. An option beats the environment: "/option" with "/from/env" gives "/option".
    std::optional<std::string> env;
    std::optional<uint16_t> port;
    std::string llamaDir;
    bool help, version;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, "", false, false},
      {{"--port", "8080"}, std::nullopt, 8080, "", false, false},
      {{"--port=1"}, std::nullopt, 1, "", false, false},
      {{"--port", "65535"}, std::nullopt, 65535, "", false, false},
      {{"--llama-dir", "/opt/llama"}, std::nullopt, std::nullopt, "/opt/llama", false, false},
      {{"--llama-dir=rel/dir"}, std::nullopt, std::nullopt, "rel/dir", false, false},
      {{}, "/from/env", std::nullopt, "/from/env", false, false},
      {{}, "", std::nullopt, "", false, false},
      {{"--llama-dir", "/option"}, "/from/env", std::nullopt, "/option", false, false},
      {{"-h"}, std::nullopt, std::nullopt, "", true, false},
      {{"--version", "--port", "9"}, std::nullopt, 9, "", false, true},
      // Names outside ASCII, in UTF-8 as the platform layer hands over the command line and environment.
      {{"--llama-dir", "C:\\Users\\Jos\xc3\xa9\\llama"}, std::nullopt, std::nullopt, "C:\\Users\\Jos\xc3\xa9\\llama",
       false, false},
      {{}, "/home/Jos\xc3\xa9 \xc3\x9cnal/llama", std::nullopt, "/home/Jos\xc3\xa9 \xc3\x9cnal/llama", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = parseOptions(c.args, c.env);
    // Must stop the test on failure, because the checks below dereference o.
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->port, c.port);
    // The path is turned back into UTF-8, so the comparison does not depend on how the platform
    // stores paths.
    EXPECT_EQ(core::utf8Of(o->llamaDir), c.llamaDir);
    EXPECT_EQ(o->help, c.help);
    EXPECT_EQ(o->version, c.version);
  }
}

TEST(OptionsTest, RefusesWhatItDoesNotKnow) {
  // The port range is probed from outside: 0 and 65536 fail here, while 1 and 65535 parse above. A
  // missing value ("--port") and an empty one ("--port=") give different messages.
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
    auto o = parseOptions(args, std::nullopt);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), expected);
  }
}

}  // namespace
}  // namespace provider
