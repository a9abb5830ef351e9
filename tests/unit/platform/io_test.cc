#include "platform/io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/system_error.h"

namespace platform {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

void onSignal(int) {}

// A writer interrupted by signals (installed without automatic restart, so blocked writes return early or
// fail with EINTR) while a slow reader takes small pieces still delivers every byte, in order, to both a
// pipe and a socket.
TEST(WriteAll, DeliversEverythingThroughShortWritesAndInterruptions) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string data = pattern(4 << 20);  // far more than a pipe's or socket's buffer
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    UniqueFd readEnd, writeEnd;
    if (socket) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
    } else {
      Pipe p;
      readEnd = std::move(p.read);
      writeEnd = std::move(p.write);
    }
    std::atomic<bool> writing = true;
    core::Result<void> written;
    std::thread writer([&] {
      written = writeAll(writeEnd.get(), data);
      writing = false;
    });
    std::string got;
    char buf[1000];  // smaller than the writes, so they are taken in many pieces
    while (got.size() < data.size()) {
      if (writing) ::pthread_kill(writer.native_handle(), SIGUSR1);
      auto n = readSome(readEnd.get(), buf);
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_GT(*n, 0u);
      got.append(buf, *n);
    }
    writer.join();
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    EXPECT_TRUE(got == data);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(WriteAll, AClosedPeerIsAnErrorWithItsReason) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  b.reset();
  auto r = writeAll(a.get(), "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(systemCode(r.error()), std::errc::broken_pipe);
}

// Without the process ignoring broken pipes, a pipe whose reader has gone is an error of the write, not
// the end of the program; the thread's signal mask is as before and no signal is left pending for later.
TEST(WritePipe, ADepartedReaderIsAnErrorNotASignal) {
  for (bool alreadyBlocked : {false, true}) {
    SCOPED_TRACE(alreadyBlocked ? "signal blocked by the caller" : "signal not blocked");
    std::jthread writer([&] {
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(alreadyBlocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeSignal, nullptr);
      sigset_t before;
      pthread_sigmask(SIG_SETMASK, nullptr, &before);
      Pipe p;
      p.read.reset();
      auto r = writePipe(p.write.get(), "hello");
      ASSERT_FALSE(r);
      EXPECT_EQ(systemCode(r.error()), std::errc::broken_pipe);
      sigset_t after;
      pthread_sigmask(SIG_SETMASK, nullptr, &after);
      EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
      sigset_t pending;
      sigpending(&pending);
      // A caller that blocks the signal itself keeps what its writes raise, as it would without us.
      EXPECT_EQ(sigismember(&pending, SIGPIPE), alreadyBlocked ? 1 : 0);
      if (alreadyBlocked) {
        const timespec now{};
        sigtimedwait(&pipeSignal, nullptr, &now);
      }
    });
  }
}

// Reads served from what one call read ahead hand out the bytes in order, whatever the sizes asked for,
// across messages that arrived together and reads larger than the read-ahead.
TEST(HandleReader, ServesPiecesOfWhatArrivedTogetherInOrder) {
  const std::string bytes = pattern(100000);
  const std::vector<std::vector<std::size_t>> pieceSizes = {{4, 300, 1}, {1}, {70000}, {16384, 3}, {5, 20000}};
  for (const auto& sizes : pieceSizes) {
    SCOPED_TRACE(sizes.front());
    Pipe p;
    std::jthread writer([&] { (void)writePipe(p.write.get(), bytes); p.write.reset(); });
    HandleReader in(p.read.get());
    std::string got;
    for (std::size_t i = 0; got.size() < bytes.size(); ++i) {
      std::string piece(std::min(sizes[i % sizes.size()], bytes.size() - got.size()), '\0');
      ASSERT_TRUE(readFull(in, piece));
      got += piece;
    }
    EXPECT_EQ(got, bytes);
    char one;
    auto end = in.read(std::span<char>(&one, 1));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(endOfStream()));
  }
}

TEST(ReadFull, ReportsAnEarlyEndAsAnError) {
  Pipe p;
  ASSERT_TRUE(writeAll(p.write.get(), "abc"));
  p.write.reset();
  char buf[4];
  auto r = readFull(p.read.get(), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: unexpected end of file");
}

// The stream contract: an end before the first byte is the stream's own end, later it is unexpected.
TEST(ByteStreamReadFull, TellsACleanEndFromATruncatedOne) {
  struct shape {
    std::string bytes;
    std::size_t want;
    const core::Error* outcome;
  };
  const shape cases[] = {
      {"", 1, &endOfStream()},
      {"ab", 3, &unexpectedEndOfStream()},
      {"abc", 3, nullptr},
      {"abcd", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes + "/" + std::to_string(c.want));
    MemoryReader in(c.bytes);
    std::string buf(c.want, '\0');
    auto r = readFull(in, buf);
    if (c.outcome == nullptr) {
      EXPECT_TRUE(r);
      EXPECT_EQ(buf, c.bytes.substr(0, c.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.outcome)) << r.error().message();
    }
  }
}

// close() from another thread ends a read that is blocked waiting for data.
TEST(SocketStream, CloseEndsABlockedRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketStream stream{UniqueFd(fds[0])};
  UniqueFd peer(fds[1]);
  ASSERT_TRUE(stream.write("ping"));
  char got[4];
  ASSERT_TRUE(readFull(peer.get(), got));
  core::Result<std::size_t> read = 0;
  std::thread reader([&] {
    char buf[16];
    read = stream.read(buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stream.close();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(endOfStream()));
}

}  // namespace
}  // namespace platform
