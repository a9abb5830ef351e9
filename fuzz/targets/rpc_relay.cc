// The caching relay's RPC framing as the coordinator's side sends it: HELLO, commands, payload sizes,
// tensor hash announces and uploads, read as one byte stream in pieces of varying size. The local RPC
// server is the fake one of the tests, on a socket pair, so that handshakes and replies are real; the
// cache is a real one over the release's catalog. The fake server's session runs on one thread for the
// whole run, handed each input's socket in turn: a thread started per input cost more than the relay.
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/byte_stream.h"
#include "core/context.h"
#include "core/sync.h"
#include "fakes/rpc_server/recorder.h"
#include "fakes/rpc_server/rpc_session.h"
#include "platform/fd.h"
#include "support/fuzz_input.h"
#include "support/memory_stream.h"
#include "weightcache/cache.h"
#include "weightcache/catalog.h"
#include "weightcache/relay.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-fuzz-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto models = weightcache::embeddedCatalog();
    if (!models) std::abort();
    auto opened = weightcache::Cache::open(dir / "cache", int64_t{1} << 30, *models);
    if (!opened) std::abort();
    cache = std::move(*opened);
  }
  ~Fixture() {
    (void)weightcache::closeCache(cache.get());
    cache.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<weightcache::Cache> cache;
  fakes::rpc::ServerConfig config{.version = {4, 0, 3}, .devices = {"Vulkan0"}, .freeBytes = 1 << 30, .totalBytes = 1 << 30, .cache = false};
  fakes::rpc::Recorder recorder{nullptr};
  fakes::rpc::KnownHashes known;
};

// The fake RPC server's thread: one session per socket it is handed, until that socket's end.
class Sessions {
 public:
  explicit Sessions(Fixture& fx)
      : thread_([this, &fx] {
          while (auto fd = sockets_.receive()) {
            fakes::rpc::RpcSession session(*fd, fx.config, fx.recorder, fx.known);
            (void)session.serve();
            // A server whose session ended (on a command it refuses, say) drops the connection: the relay
            // must see its end, not wait for a reply.
            ::shutdown(*fd, SHUT_RDWR);
            ended_.trySend(true);
          }
        }) {}
  void serve(int fd) { sockets_.trySend(fd); }
  void finished() { ended_.receive(); }

 private:
  core::Channel<int> sockets_{1};
  core::Channel<bool> ended_{1};
  std::jthread thread_;
};

// The relay's side of the server's socket, which the relay cannot close. The relay closes the server's
// side as soon as the client's stream ends, so that it never waits for ever for a reply; the memory
// client ends the moment it has handed out its bytes, which would cut every input short after its first
// round trip to the server. The fake server always answers or ends its side, so here the socket is
// closed once the relay is done, and every command of the input reaches it.
class ServerSide final : public platform::ByteStream {
 public:
  explicit ServerSide(platform::ByteStream& socket) : socket_(socket) {}
  core::Result<std::size_t> read(std::span<char> buf) override { return socket_.read(buf); }
  core::Result<void> write(std::string_view data) override { return socket_.write(data); }
  void close() override {}

 private:
  platform::ByteStream& socket_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Fixture fx;
  // Never destroyed: the process ends right after the run, with the thread waiting for its next socket.
  static Sessions& sessions = *new Sessions(fx);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  platform::UniqueFd serverEnd(fds[1]);
  sessions.serve(serverEnd.get());
  {
    fuzzsupport::MemoryStream client(fuzzsupport::text(data, size));
    platform::SocketStream socket{platform::UniqueFd(fds[0])};
    ServerSide server(socket);
    (void)weightcache::relay(core::Context::background(), client, server, fx.cache.get());
    socket.close();
  }
  // The relay's end is closed; the session sees the end of its stream and returns.
  sessions.finished();
  return 0;
}
