#pragma once

// Sets and clears environment variables for the life of one object, then puts back what was there.
// Names and values are UTF-8 on every system. The environment is process-wide: use it only while no other
// thread of the test reads it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first value of each name
};

}  // namespace testsupport
