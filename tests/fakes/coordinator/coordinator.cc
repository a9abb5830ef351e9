/*
 * Runs the fake coordinator on its listening sockets and keeps what tests script into it and read
 * back from it. Each listener gets two callbacks into the same Impl: route() records a request and
 * picks its answer, and accepted() wraps an opened WebSocket link and gives it a session thread
 * where one is needed. Server threads, session threads and test threads meet under one mutex, and
 * one condition variable wakes the wait functions when a request or link arrives. Shutdown depends
 * on order: mark as stopped, close the listeners, then join the session threads.
 */
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/coordinator/fake_coordinator.h"
#include "fakes/coordinator/network_state.h"
#include "fakes/coordinator/tls_identity.h"
#include "fakes/coordinator/transport.h"

namespace fakes {

namespace {

constexpr std::string_view kWorkerPrefix = "/api/ai/worker/";
constexpr std::string_view kTunnelPath = "/api/ai/worker/tunnel";
constexpr std::string_view kStagePrefix = "/api/ai/shared/worker/";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Removes the oldest link from the queue, so each queued link goes to one waiter. `mu` must be the
// mutex that guards `queue`. A link queued before the call is returned at once; a null result
// means that the queue was still empty when the timeout ran out.
template <class T>
std::shared_ptr<T> waitTaken(std::mutex& mu, std::condition_variable& cv, std::deque<std::shared_ptr<T>>& queue,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, timeout, [&] { return !queue.empty(); })) return nullptr;
  auto link = std::move(queue.front());
  queue.pop_front();
  return link;
}

}  // namespace

struct FakeCoordinator::Impl {
  // Members are initialised in declaration order, so `options` is ready when `settings` copies
  // from it. The callbacks given to `state` hold `this`, so an Impl must stay at one address for
  // its whole life.
  explicit Impl(Options o)
      : options(std::move(o)),
        settings(options.settings),
        state([this](const std::string& line) { violation(line); }, [this](const std::string& line) { log(line); }) {}

  Options options;
  mutable std::mutex mu;  // everything below but `state`, which has its own lock
  mutable std::condition_variable cv;
  CoordinatorSettings settings;
  std::vector<Received> received;
  std::vector<std::string> violations;
  std::map<std::string, Handler> exact;
  std::map<std::string, std::deque<Reply>> queued;
  std::map<std::string, Handler> mounts;
  std::function<void(TunnelLink&)> tunnelScript;
  std::function<void(StageLink&)> stageScript;
  std::deque<std::shared_ptr<TunnelLink>> tunnels;
  std::deque<std::shared_ptr<StageLink>> stages;
  // One thread per tunnel script or stage greeting. The thread functions take no stop token, so a
  // join waits until the function returns by itself.
  std::vector<std::jthread> sessions;
  int chains = 0;
  bool stopped = false;

  NetworkState state;
  std::optional<TlsIdentity> tls;
  std::unique_ptr<HttpWsServer> http;
  // Stays null unless Options::https was set.
  std::unique_ptr<HttpWsServer> https;

  std::string origin() const { return "http://" + options.host + ":" + std::to_string(http->port()); }

  // Takes `mu`, which is not recursive, so the caller must not hold it. route() therefore releases
  // its lock before it calls into `state`, which reports through here.
  void violation(const std::string& line) {
    std::fprintf(stderr, "fake coordinator: malformed request: %s\n", line.c_str());
    std::lock_guard lock(mu);
    violations.push_back(line);
  }

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  // Picks the answer in a fixed order: a queued one-time reply, the handler for the exact path,
  // the longest matching mount, then the built-in routes. An exact entry hides the mounts for its
  // path.
  std::optional<Reply> route(const Received& r) {
    Handler handler;
    CoordinatorSettings current;
    {
      std::lock_guard lock(mu);
      // Recording comes before the answer is chosen, so waitForRequests() can return while the
      // reply is still being made.
      received.push_back(r);
      cv.notify_all();
      // A used-up queue stays in the map as an empty deque, so finding the path is not enough.
      if (auto q = queued.find(r.path); q != queued.end() && !q->second.empty()) {
        Reply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
      }
      if (auto e = exact.find(r.path); e != exact.end()) {
        handler = e->second;
      } else {
        // The map sorts a prefix before its longer extensions, so walking backwards meets the
        // longest match first. With "/a/" and "/a/b/" mounted, "/a/b/c" tries "/a/b/" before
        // "/a/".
        for (auto it = mounts.rbegin(); it != mounts.rend() && !handler; ++it) {
          if (startsWith(r.path, it->first)) handler = it->second;
        }
      }
      // The built-in routes work on this copy, so a configure() call in the middle of a request
      // can't mix old and new values.
      current = settings;
    }
    // The handler runs without the lock, so it may call the coordinator's own methods, and a slow
    // one doesn't hold up other requests.
    if (handler) return handler(r);

    // This test must come before the worker prefix below, because the tunnel path begins with that
    // prefix too and would be taken for a worker route.
    if (r.path == kTunnelPath || startsWith(r.path, kStagePrefix)) {
      if (!r.upgrade) return Reply::error(400, "WebSocket upgrade required");
      if (r.path == kTunnelPath) return state.admitTunnel(r);
      return state.admitStage(r, r.path.substr(kStagePrefix.size()));
    }
    if (r.path == "/api/ai/status") return state.status(r, current);
    if (startsWith(r.path, kWorkerPrefix)) {
      return state.worker(r.path.substr(kWorkerPrefix.size()), r, current, stageUrl(current));
    }
    return Reply::error(404, "not found");
  }

  // Asks the listener for its port, since the configured port may be 0. The default URL is plain
  // ws even when the request came in over https.
  std::string stageUrl(const CoordinatorSettings& s) const {
    return s.stageCoordinatorUrl.empty() ? "ws://" + options.host + ":" + std::to_string(http->port()) + "/api/ai/shared"
                                         : s.stageCoordinatorUrl;
  }

  // Holds the lock from the `stopped` test until the thread is stored. A link is thus either
  // dropped here or its thread is in `sessions` before stop() collects them.
  void accepted(std::shared_ptr<WsLink> link) {
    auto report = [this](const std::string& line) { violation(line); };
    std::lock_guard lock(mu);
    if (stopped) return link->drop();
    if (link->request().path == kTunnelPath) {
      auto tunnel = std::make_shared<TunnelLink>(std::move(link), report);
      // The script is fixed at this moment; a later onTunnel() call affects later tunnels only.
      // The same tunnel also goes to waitTunnel(), so a test and a script can hold it together.
      auto script = tunnelScript;
      tunnels.push_back(tunnel);
      cv.notify_all();
      if (script) sessions.emplace_back([tunnel, script] { script(*tunnel); });
      return;
    }
    auto stage = std::make_shared<StageLink>(std::move(link), report);
    // The greeting waits for the peer and may report a violation, which needs `mu`, so it can't
    // run here under the lock. It gets the settings as they were when the link was accepted.
    sessions.emplace_back([this, stage, s = settings] { greet(stage, s); });
  }

  // Reads the hello, answers it, then hands the link to tests and to the script.
  void greet(const std::shared_ptr<StageLink>& stage, const CoordinatorSettings& s) {
    if (auto hello = stage->readHello(s.helloTimeout, s.stageSha256); !hello) {
      stage->closeLink(1002, "expected a valid hello");
    } else if (s.sendWelcome) {
      stage->sendWelcome();
    }
    std::function<void(StageLink&)> script;
    {
      std::lock_guard lock(mu);
      // A link whose hello failed is queued as well, so that a waiting test receives it and can
      // see that it was closed.
      stages.push_back(stage);
      cv.notify_all();
      // Read after the greeting, so a script set while the hello was still awaited applies to this
      // link.
      script = stageScript;
    }
    if (script && !stage->closed()) script(*stage);
  }
};

FakeCoordinator::FakeCoordinator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeCoordinator::~FakeCoordinator() { stop(); }

core::Result<std::unique_ptr<FakeCoordinator>> FakeCoordinator::start(Options options) {
  // These three are copied first because `options` is moved into the Impl below.
  bool wantHttps = options.https;
  std::string host = options.host;
  uint16_t port = options.port;
  auto impl = std::make_unique<Impl>(std::move(options));
  // The callbacks keep this raw pointer. Moving the unique_ptr into the FakeCoordinator later
  // doesn't move the Impl itself, so the pointer remains valid.
  Impl* raw = impl.get();
  auto routing = [raw] {
    return Routing{[raw](const Received& r) { return raw->route(r); }, [raw](std::shared_ptr<WsLink> link) { raw->accepted(std::move(link)); }};
  };
  auto http = HttpWsServer::listen(host, port, std::nullopt, routing());
  if (!http) return core::fail(http.error());
  impl->http = std::move(*http);
  if (wantHttps) {
    auto identity = selfSignedIdentity();
    if (!identity) return core::fail(identity.error());
    impl->tls = *identity;
    // The requested port belongs to the http listener, so this one lets the system choose.
    auto https = HttpWsServer::listen(host, 0, impl->tls, routing());
    if (!https) return core::fail(https.error());
    impl->https = std::move(*https);
  }
  return std::unique_ptr<FakeCoordinator>(new FakeCoordinator(std::move(impl)));
}

uint16_t FakeCoordinator::port() const { return impl_->http->port(); }
std::string FakeCoordinator::origin() const { return impl_->origin(); }
std::string FakeCoordinator::wsOrigin() const { return "ws://" + impl_->options.host + ":" + std::to_string(port()); }

std::optional<std::string> FakeCoordinator::httpsOrigin() const {
  if (!impl_->https) return std::nullopt;
  return "https://" + impl_->options.host + ":" + std::to_string(impl_->https->port());
}

std::string FakeCoordinator::certificatePem() const { return impl_->tls ? impl_->tls->certificatePem : std::string(); }

void FakeCoordinator::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->exact[std::move(path)] = std::move(handler);
}

void FakeCoordinator::once(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[std::move(path)].push_back(std::move(reply));
}

void FakeCoordinator::mount(std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->mounts[std::move(prefix)] = std::move(handler);
}

// The chain number keeps the paths of separate chains apart. The first chain with two hops
// registers "/redirect/1/0", which leads to "/redirect/1/1", which leads to `target`. With no hops
// nothing is registered and `target` itself is returned.
std::string FakeCoordinator::redirectChain(int hops, std::string target, bool https, int status) {
  int chain = 0;
  {
    std::lock_guard lock(impl_->mu);
    chain = ++impl_->chains;
  }
  // Without an https listener the hops use the http origin, even when `https` is set.
  std::string base = https && httpsOrigin() ? *httpsOrigin() : origin();
  auto hop = [&](int k) { return "/redirect/" + std::to_string(chain) + "/" + std::to_string(k); };
  for (int k = 0; k < hops; ++k) {
    std::string next = k + 1 < hops ? base + hop(k + 1) : target;
    on(hop(k), [status, next](const Received&) { return Reply::redirect(status, next); });
  }
  return hops > 0 ? base + hop(0) : target;
}

// `change` runs with the lock held, so it must not call coordinator methods that lock, such as
// settings() or on().
void FakeCoordinator::configure(const std::function<void(CoordinatorSettings&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->settings);
}

CoordinatorSettings FakeCoordinator::settings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->settings;
}

std::string FakeCoordinator::addProvider(const std::string& token, const std::string& payout, const std::string& execution) {
  return impl_->state.addProvider(token, payout, execution);
}

std::optional<std::string> FakeCoordinator::workerId(const std::string& token) const { return impl_->state.workerId(token); }

void FakeCoordinator::offerJob(nlohmann::json job) { impl_->state.offerJob(std::move(job)); }

std::size_t FakeCoordinator::pendingJobs(const std::string& model) const { return impl_->state.pendingJobs(model); }

void FakeCoordinator::withdrawJob(const std::string& id) { impl_->state.withdrawJob(id); }

std::vector<Received> FakeCoordinator::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<Received> FakeCoordinator::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts from the start of the run, not from the call: to wait for one more request after two have
// arrived, pass 3.
bool FakeCoordinator::waitForRequests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                                  [&](const Received& r) { return r.path == path; })) >= count;
  });
}

std::vector<std::string> FakeCoordinator::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

std::shared_ptr<TunnelLink> FakeCoordinator::waitTunnel(std::chrono::milliseconds timeout) {
  return waitTaken(impl_->mu, impl_->cv, impl_->tunnels, timeout);
}

std::shared_ptr<StageLink> FakeCoordinator::waitStageLink(std::chrono::milliseconds timeout) {
  return waitTaken(impl_->mu, impl_->cv, impl_->stages, timeout);
}

void FakeCoordinator::onTunnel(std::function<void(TunnelLink&)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnelScript = std::move(script);
}

void FakeCoordinator::onStageLink(std::function<void(StageLink&)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->stageScript = std::move(script);
}

void FakeCoordinator::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    // Set before the listeners close, so that a link arriving meanwhile is dropped and no thread
    // is added after the swap below.
    impl_->stopped = true;
  }
  // Closing the listeners closes every link, which ends every greeting and script.
  if (impl_->https) impl_->https->stop();
  impl_->http->stop();
  std::vector<std::jthread> sessions;
  {
    std::lock_guard lock(impl_->mu);
    sessions.swap(impl_->sessions);
  }
  // Joins the threads without the lock. A greeting needs the lock to queue its link, so joining
  // while holding it would deadlock.
  sessions.clear();
}

}  // namespace fakes
