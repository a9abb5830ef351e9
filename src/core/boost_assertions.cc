// Boost's assertion handler for builds that keep assertions (debug and sanitizer builds; release
// builds compile Boost's assertions out). It fails like assert() does, except for an assertion of
// Boost.Beast that is known to be wrong.
//
// Beast before Boost 1.86 asserts that a chunk header whose parse resumes has at least five bytes
// waiting, where three are valid: a chunked body that arrives as "0\r\n", then "\r", then "\n" (a
// client's bytes split across reads) trips it, and the parser, left to go on, correctly asks for more
// (boostorg/beast#2861). With the assertion in force, such a request would end a debug or sanitizer
// build, and the fuzzing of the HTTP server's request reading would stop on it, not on our faults.
#include <boost/assert.hpp>
#include <boost/version.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(BOOST_ENABLE_ASSERT_DEBUG_HANDLER) && !defined(NDEBUG)

namespace {

bool knownWrong(const char* expr, const char* file) {
  return BOOST_VERSION < 108600 && std::strcmp(expr, "n >= 5") == 0 &&
         std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr;
}

}  // namespace

namespace boost {

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
  if (knownWrong(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.%s%s\n", file, line, function, expr, msg ? " " : "",
               msg ? msg : "");
  std::abort();
}

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost

#endif
