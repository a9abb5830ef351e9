/*
 * Defines a getaddrinfo that counts and can hold back some lookups; a flag and a counter under one
 * mutex link it to the test's calls.
 */
#include "stall_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

namespace stall_lookup {

namespace {

std::mutex mu;
std::condition_variable released;
bool stalled = false;
int begun = 0;

}  // namespace

void setStalled(bool on) {
  {
    std::lock_guard lock(mu);
    stalled = on;
  }
  released.notify_all();
}

int lookupsBegun() {
  std::lock_guard lock(mu);
  return begun;
}

}  // namespace stall_lookup

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using namespace stall_lookup;
  if (node != nullptr && std::string_view(node).ends_with(kStallSuffix)) {
    std::unique_lock lock(mu);
    // Counted before the wait, so a test can see a lookup that is still held.
    ++begun;
    released.wait_for(lock, kStallCap, [] { return !stalled; });
    return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT skips this definition; calling getaddrinfo by name would recurse.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
