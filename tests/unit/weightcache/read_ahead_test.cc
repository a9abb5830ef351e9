/*
 * Runs AheadReader and the relay's writers against a scripted in-memory stream instead of a
 * connection. The reader tests cover the ways a read can end: the stream's own error after all its
 * bytes, a close, or a canceled context, and whether the end callback runs. The writer tests check
 * the exact bytes and the number of write calls, which the stream records.
 */
#include "weightcache/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "weightcache/relay.h"

namespace weightcache {
namespace {

// A stream that hands out scripted pieces, then fails with `end`; with no script left it blocks until
// closed. Records what is written to it.
class ScriptedStream : public ByteStream {
 public:
  ScriptedStream(std::deque<std::string> pieces, std::optional<core::Error> end)
      : pieces_(std::move(pieces)), end_(std::move(end)) {}

  core::Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      std::size_t n = std::min(piece.size(), buf.size());
      std::memcpy(buf.data(), piece.data(), n);
      // What did not fit goes back to the front, so the order holds: "first" read into 2 bytes
      // gives "fi" and leaves "rst" for the next read.
      if (n < piece.size()) pieces_.push_front(piece.substr(n));
      return n;
    }
    if (end_) return core::fail(*end_);
    // Waiting releases the mutex, without which close could never set the flag. If close came
    // first, the wait returns at once.
    cv_.wait(lock, [&] { return closed_; });
    return core::fail("closed");
  }
  core::Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes.emplace_back(data);
    return {};
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Tests read this without the lock, so they must do so only when no other thread can still
  // write.
  std::vector<std::string> writes;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::optional<core::Error> end_;
  bool closed_ = false;
};

TEST(AheadReaderTest, DeliversEveryByteInOrderBeforeTheStreamsError) {
  // A period of 251 does not line up with power-of-two block sizes, so swapped or repeated blocks
  // would show in the comparison.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  ScriptedStream stream({"abc", big, "xyz"}, platform::endOfStream());
  std::atomic<int> ended = 0;
  AheadReader reader(core::Context::background(), stream, [&] { ++ended; });

  std::string got;
  char buf[1000];
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(platform::endOfStream()));
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc" + big + "xyz");
  // The error stays: every later read reports it.
  EXPECT_TRUE(reader.read(buf).error().is(platform::endOfStream()));
  // An empty buffer yields 0 bytes even now that the error is permanent.
  EXPECT_EQ(reader.read(std::span<char>()).value(), 0u);
  reader.close();
  EXPECT_EQ(ended, 1);
}

TEST(AheadReaderTest, ClosingEndsABlockedReadWithoutCallingOnEnd) {
  ScriptedStream stream({"first"}, std::nullopt);
  std::atomic<int> ended = 0;
  auto reader = std::make_unique<AheadReader>(core::Context::background(), stream, [&] { ++ended; });
  char buf[16];
  ASSERT_EQ(reader->read(buf).value(), 5u);
  reader->close();
  reader.reset();
  // Checked after the reader is destroyed, when no late callback can follow.
  EXPECT_EQ(ended, 0);
}

TEST(AheadReaderTest, EndOfTheContextEndsAWaitingRead) {
  ScriptedStream stream({}, std::nullopt);
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  AheadReader reader(ctx, stream);
  // The cancel may come before or after the read starts to wait; both must give the same error.
  std::jthread canceller([&] { cancel(); });
  char buf[16];
  auto n = reader.read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(core::canceled()));
}

TEST(RelayWritersTest, SliceWriterRefusesWhatDoesNotFit) {
  std::string target(5, '.');
  SliceWriter w{std::span<char>(target)};
  EXPECT_TRUE(w.write("abc"));
  // Two bytes are left after "abc", so "de" is still copied and the error stands for the missing
  // "fg".
  auto r = w.write("defg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(shortWrite()));
  EXPECT_EQ(target, "abcde");
  EXPECT_EQ(w.offset, 5u);
}

// One write per reply: on the tunnel each write is a message, and a length sent alone would hold the
// bytes behind it back until the peer acknowledges it.
TEST(RelayWritersTest, ResponseIsALittleEndianLengthThenTheBytesInOneWrite) {
  ScriptedStream out({}, platform::endOfStream());
  ASSERT_TRUE(response(out, "\x01"));
  ASSERT_TRUE(response(out, ""));
  ASSERT_TRUE(write(out, ""));
  ASSERT_EQ(out.writes.size(), 2u);
  // The explicit length 9 is needed because the literal contains zero bytes: eight bytes of
  // length, then the single byte of data. An empty response is the eight zero bytes alone, and the
  // plain empty write adds no record.
  EXPECT_EQ(out.writes[0], std::string("\x01\0\0\0\0\0\0\0\x01", 9));
  EXPECT_EQ(out.writes[1], std::string(8, '\0'));
}

}  // namespace
}  // namespace weightcache
