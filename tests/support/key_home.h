#pragma once

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace testsupport {

// Whether a nested KeyHome stands for another user account. On Windows the key is the account's own,
// no folder changes it, and a test cannot act as another account.
#ifdef _WIN32
inline constexpr bool kKeyHomeIsAnAccount = false;
#else
inline constexpr bool kKeyHomeIsAnAccount = true;
#endif

// Points $XDG_CONFIG_HOME, and so the per-user key that protects the provider identity, at a fresh
// folder for the object's lifetime; the previous value comes back afterwards. Every test that creates or
// reads an identity holds one, so that no test touches the real ~/.config. Nested objects stand for
// another user account (another key). On Windows the key is the account's own (the system's data
// protection), which no folder changes: there the object only keeps tests away from the real settings.
class KeyHome {
 public:
  KeyHome();
  KeyHome(const KeyHome&) = delete;
  KeyHome& operator=(const KeyHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace testsupport
