#include "support/key_home.h"

#include <cstdlib>

namespace testsupport {

KeyHome::KeyHome() {
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) previous_ = old;
  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
}

KeyHome::~KeyHome() {
  if (previous_) setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace testsupport
