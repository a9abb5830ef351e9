#include "core/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string>

namespace core {

// OpenSSL's generator is seeded from the system's own (getrandom on Linux, BCryptGenRandom on Windows)
// and reseeds itself, so core needs no system call of its own and stays below the platform layer.
Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    int step = static_cast<int>(std::min<std::size_t>(n - got, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + got), step) != 1) {
      const char* reason = ERR_reason_error_string(ERR_get_error());
      return fail(std::string("cannot read random bytes: ") + (reason != nullptr ? reason : "generator failed"));
    }
    got += static_cast<std::size_t>(step);
  }
  return out;
}

}  // namespace core
