// A stand-in for llama.cpp's ggml-rpc-server: the same command line, the same framing and handshake, and
// strict checks of everything a client sends. Behaviour is chosen through environment variables (see
// README.md); every command received is appended to the record file when one is named.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/rpc_server/recorder.h"
#include "fakes/rpc_server/rpc_session.h"
#include "fakes/rpc_server/rpc_wire.h"
#include "platform/fd.h"

namespace {

using fakes::rpc::ServerConfig;

// An empty device means that configure() takes the first known one. The thread count is only
// printed, and its 0 stands for "not given", since parseArgs() accepts 1 to 1024.
struct Options {
  std::string host = "127.0.0.1";
  int port = 50052;
  std::string device;
  int threads = 0;
};

// Ends with status 1, unlike an unknown argument, which ends with 0.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::fprintf(stderr, "usage: ggml-rpc-server [--host HOST] [--port PORT] [--device DEV[,DEV...]] [--threads N]\n");
  std::exit(1);
}

// The fallback applies only to an unset variable; one set to an empty string is returned as empty.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The whole text must be a number: "12x" fails because parsing stops before the end, although out
// already holds 12. Empty or overflowing text fails and leaves out unchanged.
bool parseInt(const std::string& text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece. The result is
// therefore never empty, which the front() call in configure() relies on.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    // For the last piece at is npos, and substr clamps the huge length to the end of the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Moves i onto the value, so the loop does not read it as a flag afterwards.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError("option " + flag + " needs a value");
      return argv[++i];
    };
    long long n = 0;
    if (flag == "--host" || flag == "-H") {
      o.host = value();
    } else if (flag == "--port" || flag == "-p") {
      // Port 0 is accepted and leaves the choice to the system; main() reads the real port back
      // after binding.
      if (!parseInt(value(), n) || n < 0 || n > 65535) usageError("invalid port");
      o.port = static_cast<int>(n);
    } else if (flag == "--device" || flag == "-d") {
      o.device = value();
    } else if (flag == "--threads" || flag == "-t") {
      if (!parseInt(value(), n) || n < 1 || n > 1024) usageError("invalid number of threads");
      o.threads = static_cast<int>(n);
    } else {
      // The real server prints its usage for an argument it does not know and ends successfully, without
      // serving: callers must not take exit status 0 for a started server.
      std::fprintf(stderr, "error: unknown argument: %s\n", flag.c_str());
      std::fprintf(stderr, "usage: ggml-rpc-server [--host HOST] [--port PORT] [--device DEV[,DEV...]] [--threads N]\n");
      std::exit(0);
    }
  }
  return o;
}

// Combines the command line with the environment into the session settings. Bad values end the
// process here, before anything listens.
ServerConfig configure(const Options& o) {
  ServerConfig c;
  auto version = fakes::rpc::parseVersion(env("TESSARYN_FAKE_RPC_VERSION", "4.0.3"));
  if (!version) usageError("TESSARYN_FAKE_RPC_VERSION: " + version.error().message());
  c.version = *version;

  auto known = split(env("TESSARYN_FAKE_RPC_DEVICES", "Vulkan0"), ',');
  // Without --device only the first known device is served, not the whole list.
  std::string chosen = o.device.empty() ? known.front() : o.device;
  for (const auto& d : split(chosen, ',')) {
    // Each name must match a known one exactly. The devices keep the order in which they were
    // asked for.
    if (std::find(known.begin(), known.end(), d) == known.end()) usageError("unknown device: " + d);
    c.devices.push_back(d);
  }

  auto memory = split(env("TESSARYN_FAKE_RPC_MEMORY_MIB", "15000,16384"), ',');
  long long freeMiB = 0, totalMiB = 0;
  // Free memory comes first and may not exceed the total: "15000,16384" passes, "16384,15000" is
  // refused.
  if (memory.size() != 2 || !parseInt(memory[0], freeMiB) || !parseInt(memory[1], totalMiB) || freeMiB < 0 ||
      totalMiB < freeMiB) {
    usageError("TESSARYN_FAKE_RPC_MEMORY_MIB must be \"<free>,<total>\"");
  }
  // MiB to bytes: 16384 shifted left by 20 is 17179869184.
  c.freeBytes = static_cast<uint64_t>(freeMiB) << 20;
  c.totalBytes = static_cast<uint64_t>(totalMiB) << 20;
  // Only the exact text "1" turns the cache on.
  c.cache = env("TESSARYN_FAKE_RPC_CACHE") == "1";
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseArgs(argc, argv);
  ServerConfig config = configure(options);
  fakes::rpc::Recorder recorder(std::getenv("TESSARYN_FAKE_RPC_RECORD"));
  long long delayMs = 0, exitAfter = 0;
  // The results are ignored on purpose of the defaults: text without a number leaves 0, meaning no
  // delay here and no connection limit below.
  parseInt(env("TESSARYN_FAKE_RPC_LISTEN_DELAY_MS", "0"), delayMs);
  parseInt(env("TESSARYN_FAKE_RPC_EXIT_AFTER", "0"), exitAfter);

  // A slow device start: nothing listens yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

  // Boost.Asio listens the same way on every system, on the address and port asked for.
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor listener(io);
  boost::system::error_code ec;
  // Takes numeric IPv4 addresses only; a name such as localhost is refused as an invalid host.
  ip::address_v4 host = ip::make_address_v4(options.host, ec);
  if (ec) usageError("invalid host: " + options.host);
  ip::tcp::endpoint endpoint(host, static_cast<uint16_t>(options.port));
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below. The reuse option has to be set before bind to have an effect.
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(16, ec);
  if (ec) {
    std::fprintf(stderr, "ggml-rpc-server: cannot listen: %s\n", ec.message().c_str());
    return 1;
  }
  // Asked from the socket because the requested port may have been 0.
  int port = listener.local_endpoint().port();

  const auto& v = config.version;
  // Printed only once the socket listens, so whoever waits for this text can connect straight
  // away.
  std::printf("Starting RPC server v%d.%d.%d\n  endpoint       : %s:%d\n  local cache    : %s\n  threads        : %d\nDevices:\n",
              v[0], v[1], v[2], options.host.c_str(), port, config.cache ? "in memory" : "n/a", options.threads);
  for (const auto& d : config.devices) {
    std::printf("  %s: Simulated GPU (%llu MiB, %llu MiB free)\n", d.c_str(),
                static_cast<unsigned long long>(config.totalBytes >> 20),
                static_cast<unsigned long long>(config.freeBytes >> 20));
  }
  // Output to a pipe is buffered, and the process now blocks in accept; without the flush a
  // waiting parent would not see the lines.
  std::fflush(stdout);
  std::vector<std::string> args(argv + 1, argv + argc);
  recorder.write({{"event", "start"}, {"args", args}, {"port", port}, {"version", env("TESSARYN_FAKE_RPC_VERSION", "4.0.3")}});

  // Lives outside the loop, so every session is handed the same object.
  fakes::rpc::KnownHashes known;
  // Clients are served one after another, as the real server does.
  for (long long served = 0;;) {
    ip::tcp::socket client(io);
    listener.accept(client, ec);
    // A failed accept is neither recorded nor counted as a connection.
    if (ec) continue;
    recorder.write({{"event", "connect"}});
    auto handle = static_cast<platform::NativeHandle>(client.native_handle());
    // Blocks until this session ends; further clients wait in the listen queue meanwhile.
    std::string reason = fakes::rpc::RpcSession(handle, config, recorder, known).serve();
    client.close(ec);
    recorder.write({{"event", "disconnect"}, {"reason", reason}});
    // Counts finished connections, and only when a limit is set. With a limit of 2 the first gives
    // 1 and goes on, the second gives 2 and ends the process with status 3, after its disconnect
    // was recorded.
    if (exitAfter > 0 && ++served >= exitAfter) {
      std::fprintf(stderr, "ggml-rpc-server: exiting after %lld connections (TESSARYN_FAKE_RPC_EXIT_AFTER)\n", served);
      return 3;
    }
  }
}
