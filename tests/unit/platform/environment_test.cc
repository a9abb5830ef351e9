#include "platform/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace platform {
namespace {

// A folder outside ASCII reaches the program as the UTF-8 it works in: on Windows the C runtime's getenv
// would hand over the ANSI code page's reading of it.
TEST(EnvironmentTest, VariablesAreReadAsUTF8) {
  const std::string name = "TESSARYN_ENVIRONMENT_TEST";
  testsupport::ScopedEnv env;
  for (const std::optional<std::string>& value : {std::optional<std::string>("C:\\Users\\Jos\xc3\xa9 \xc3\x9cnal\\llama"),
                                                  std::optional<std::string>("/opt/\xe6\xa8\xa1\xe5\x9e\x8b"),
                                                  std::optional<std::string>("plain"), std::optional<std::string>()}) {
    if (value) {
      env.set(name, *value);
    } else {
      env.unset(name);
    }
    EXPECT_EQ(environmentVariable(name), value) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace platform
