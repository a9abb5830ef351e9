/*
 * Covers the helpers around a native stage process: the bounded buffer for its diagnostic output,
 * the environment it is started with, and the errors that report its failures. The buffer tests
 * feed raw bytes to DiagnosticTail and compare what printable returns. The error tests check that
 * a code survives as the message while extra detail stays reachable through the typed error.
 * QuietProcess stands for a process whose diagnostics are fixed, so withDiagnostics can be tested
 * without starting one.
 */
#include <gtest/gtest.h>

#include "residentclient/diagnostic_tail.h"
#include "residentclient/errors.h"
#include "residentclient/native.h"

namespace residentclient {
namespace {

// Fills n bytes with a repeating run of 26 letters from base, so a tail cut at a slightly wrong
// offset starts with the wrong letter instead of comparing equal.
std::string numbered(std::size_t n, char base) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 26);
  return s;
}

TEST(ResidentDiagnosticTail, KeepsTheLast8192Bytes) {
  std::string big = numbered(10000, 'a');
  DiagnosticTail one;
  one.Write(big);
  // Of the 10,000 bytes in a single write the first 1,808 are dropped and the last 8,192 remain.
  EXPECT_EQ(one.printable(), big.substr(10000 - 8192));

  std::string first = numbered(5000, 'a'), second = numbered(5000, 'A');
  DiagnosticTail two;
  two.Write(first);
  two.Write(second);
  // The limit covers the writes together: the second text takes 5,000 of the 8,192 bytes, which
  // leaves 3,192 for the end of the first. Lower and upper case show which write a byte came from.
  EXPECT_EQ(two.printable(), first.substr(5000 - 3192) + second);

  DiagnosticTail small;
  small.Write("abc");
  small.Write("def");
  EXPECT_EQ(small.printable(), "abcdef");
}

TEST(ResidentDiagnosticTail, SanitisesText) {
  struct textCase {
    std::string written, shown;
  };
  // A run of invalid UTF-8 becomes one question mark, and so does a sequence cut off at the end. A
  // carriage return is dropped but still separates two runs, hence two marks for the fifth row.
  // Tab and newline stay while the other control bytes shown vanish. The literals are split after
  // \x07 because a hex escape would swallow the letters "de" that follow.
  const textCase cases[] = {
      {"line one\r\nline two\r\n", "line one\nline two\n"},
      {"bad \xff byte", "bad ? byte"},
      {"run \xff\xfe\xfd of three", "run ? of three"},
      {"cut \xe2\x82", "cut ?"},
      {"\xff\r\xff", "??"},
      {"tab\tbell\x07" "del\x7f" "nul" + std::string(1, '\0') + "end", "tab\tbelldelnulend"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"overlong \xc0\xaf", "overlong ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    DiagnosticTail tail;
    tail.Write(c.written);
    EXPECT_EQ(tail.printable(), c.shown);
  }
}

TEST(ResidentNativeEnvironment, KeepsOnlyWhatTheRuntimeNeeds) {
  std::vector<std::string> env = {"Path=/bin", "USERPROFILE=/home/u", "HOME=/home/u", "NOEQUALS",
                                  "=C:=C:\\", "tmp=/tmp", "SECRET_TOKEN=abc", "GGML_VK_VISIBLE_DEVICES=1",
                                  "LD_LIBRARY_PATH=/lib", "PATHX=1"};
  // Names match whatever their case, since Path and tmp pass, but they match whole, since PATHX
  // does not. Kept entries hold their input order and spelling, and the fixed settings follow,
  // with the thread count 3 taken from the second argument.
  std::vector<std::string> expected = {"Path=/bin", "HOME=/home/u", "tmp=/tmp", "GGML_VK_VISIBLE_DEVICES=1",
                                       "LD_LIBRARY_PATH=/lib", "CUDA_CACHE_DISABLE=1", "OMP_NUM_THREADS=3",
                                       "OPENBLAS_NUM_THREADS=3"};
  EXPECT_EQ(nativeEnvironment(env, 3), expected);
}

TEST(ResidentNativeErrors, RefusalsAndDiagnosticsKeepTheirCodes) {
  core::Error refusal = makeNativeRequestError("session_busy");
  EXPECT_EQ(refusal.message(), "session_busy");
  // The message is the specific code, yet the error still matches the general stageRequestFailed,
  // so callers can test for the kind without knowing the code.
  EXPECT_TRUE(refusal.is(stageRequestFailed()));
  ASSERT_NE(refusal.as<NativeRequestError>(), nullptr);
  EXPECT_EQ(refusal.as<NativeRequestError>()->code, "session_busy");

  core::Error withTail = makeDiagnosticError(nativeStageUnavailable(), "gpu lost");
  // The tail stays out of the message and is reached through DiagnosticError, so code that
  // compares messages is not disturbed by process output.
  EXPECT_EQ(withTail.message(), "native_stage_unavailable");
  EXPECT_TRUE(withTail.is(nativeStageUnavailable()));
  ASSERT_NE(withTail.as<DiagnosticError>(), nullptr);
  EXPECT_EQ(withTail.as<DiagnosticError>()->tail, "gpu lost");
}

// A stage process with a fixed diagnostic text, for the rules of attaching it to an error.
class QuietProcess : public StageProcess {
 public:
  explicit QuietProcess(std::optional<std::string> diagnostics) : diagnostics_(std::move(diagnostics)) {}
  void close() override {}
  core::Event& done() override { return done_; }
  core::Result<Frame> request(const core::Context&, const Header&, std::string_view) override {
    // The tests here need the diagnostics alone, so a request simply fails.
    return core::fail(nativeStageUnavailable());
  }
  std::optional<std::string> diagnostics() const override { return diagnostics_; }

 private:
  std::optional<std::string> diagnostics_;
  core::Event done_;
};

TEST(ResidentNativeErrors, DiagnosticsAreAttachedWithTheTokenRedacted) {
  const std::string token(64, 'f');
  core::Error err = withDiagnostics(startupProbeFailed(), QuietProcess("auth " + token + " and " + token + "\n"), token);
  ASSERT_NE(err.as<DiagnosticError>(), nullptr);
  EXPECT_EQ(err.message(), "startup_probe_failed");
  EXPECT_EQ(err.as<DiagnosticError>()->code, "startup_probe_failed");
  // Both occurrences of the token are replaced, and the text around them, including the newline,
  // is left as it was.
  EXPECT_EQ(err.as<DiagnosticError>()->tail, "auth [redacted] and [redacted]\n");

  EXPECT_EQ(withDiagnostics(startupProbeFailed(), QuietProcess(""), token).as<DiagnosticError>(), nullptr);
  // The pointer is used within the expression that creates the error, because the temporary error
  // is gone once the statement ends.
  EXPECT_EQ(withDiagnostics(startupProbeFailed(), QuietProcess(token), token).as<DiagnosticError>()->tail, "[redacted]");
  // With no diagnostics to attach, the error keeps its identity and gains no DiagnosticError.
  EXPECT_TRUE(withDiagnostics(startupProbeFailed(), QuietProcess(std::nullopt), token).is(startupProbeFailed()));
  EXPECT_EQ(withDiagnostics(startupProbeFailed(), QuietProcess(std::nullopt), token).as<DiagnosticError>(), nullptr);
}

}  // namespace
}  // namespace residentclient
