/*
 * Takes a stage from verified file to running runtime, then carries requests between that runtime
 * and the coordinator until the context ends, the runtime is lost or authorization is refused.
 * runWorker checks, launches and probes once; keepLink then dials again after each lost link while
 * the same process and boot identifier stay in use. Each Connection splits its work over two
 * threads: a reader checks incoming frames and queues them, and the calling thread passes them to
 * the runtime one by one and sends the replies. The two meet in the welcome event, the queue, the
 * token count and the connection's context, whose cancellation stops both.
 */
#include "residentclient/worker.h"

#include <atomic>
#include <set>
#include <thread>

#include "core/hex.h"
#include "core/random.h"
#include "core/sync.h"
#include "net/url.h"
#include "net/websocket.h"
#include "residentclient/errors.h"
#include "residentclient/frame.h"
#include "residentclient/probe.h"
#include "residentclient/request.h"
#include "residentclient/verify.h"

namespace residentclient {

// Final for the worker: a 401 or 403 on the handshake or close code 1008 on the link leads here,
// and keepLink returns it instead of dialing again.
const core::Error& sharedStageAuthorizationRejected() {
  static const core::Error err("shared_stage_authorization_rejected");
  return err;
}

// Ends one connection but not the worker, since keepLink treats it like a dropped link and
// reconnects.
const core::Error& coordinatorWelcomeTimeout() {
  static const core::Error err("coordinator_welcome_timeout");
  return err;
}

const core::Error& identityRandomnessUnavailable() {
  static const core::Error err("identity_randomness_unavailable");
  return err;
}

std::string stageEndpoint(const Config& config) {
  auto url = net::parseUrl(config.Coordinator);
  // Only a checked configuration gets here; an unparsable one is left for the dial to refuse.
  if (!url) return config.Coordinator + "/worker/" + config.WorkerID;
  std::string path = url->path;
  if (path.ends_with('/')) path.pop_back();
  std::string endpoint = url->scheme + "://" + url->host;
  if (!url->port.empty()) endpoint += ":" + url->port;
  return endpoint + path + "/worker/" + config.WorkerID;
}

// The reset comes before the next wait is taken, so a link that held long enough is already
// followed by the base wait. With the default limit, 30000 ms resets and 29999 ms does not.
std::chrono::milliseconds ReconnectBackoff::after(std::chrono::milliseconds heldFor) {
  if (heldFor >= heldLink_) backoff_.reset();
  return backoff_.next();
}

namespace {

// Bounds the requests accepted but not yet answered by the runtime, including the one it is
// computing. Queue capacity and token count both use it, so a request that got a token finds room
// in the queue.
constexpr int kInFlight = 4;

void setDefault(std::chrono::milliseconds& value, std::chrono::milliseconds fallback) {
  if (value.count() <= 0) value = fallback;
}

bool isWelcome(const Frame& frame) {
  return text(frame.Header, "op") == "welcome" && text(frame.Header, "id") == "welcome" &&
         lookup(frame.Header, "ok") != nullptr && truth(frame.Header, "ok") && frame.Payload.empty();
}

// Everything one worker run shares between its connections.
struct WorkerRun {
  // The references point at runWorker's arguments and locals, which stay alive because keepLink
  // blocks until the last connection is over.
  const Config& config;
  const Notify& notify;
  const WorkerTiming& timing;
  StageProcess& process;
  const Header& info;
  std::string boot;

  void emit(const std::string& event, const std::string& detail) const {
    if (notify) notify(config.WorkerID, config.Stage, event, detail);
  }
};

core::Result<void> sendFrame(const core::Context& ctx, net::WebSocket& ws, const Header& header,
                             std::string_view payload, std::chrono::milliseconds limit) {
  auto wire = encodeFrame(header, payload);
  if (!wire) return core::fail(wire.error());
  auto sendCtx = core::withTimeout(ctx, limit);
  return ws.write(sendCtx.ctx, *wire);
}

// One connection: hello, welcome, then requests one at a time until the link ends.
class Connection {
 public:
  // The connection's context is a child of the worker's: cancelling it ends this link alone, while
  // the end of the worker ends the link too.
  Connection(const core::Context& workerCtx, net::WebSocket& ws, const WorkerRun& run)
      : workerCtx_(workerCtx), ws_(ws), run_(run), conn_(core::withCancel(workerCtx)) {}

  // The order of the shutdown matters: cancelling and closing release a reader blocked in read,
  // and the join must come before readerError_ is looked at.
  core::Result<void> serve() {
    ws_.setReadLimit(kMaxFrameBytes);
    reader_ = std::jthread([this] { readRequests(); });
    core::Result<void> result = greetAndServe();
    conn_.cancel();
    ws_.closeNow();
    reader_.join();
    // The calling thread sees a refusal merely as an ended link or a failed send, which would lead
    // to a reconnect, so the reader's finding replaces its result.
    if (readerError_ && readerError_->is(sharedStageAuthorizationRejected())) result = core::fail(*readerError_);
    if (!workerCtx_.done()) closeOpenSessions();
    return result;
  }

 private:
  core::Result<void> greetAndServe() {
    // A copy, because validRequest and the hello of later connections still read the shared info.
    Header infoCopy = run_.info;
    infoCopy["id"] = nullptr;
    Header hello{{"id", "hello"},          {"op", "hello"},      {"stage", run_.config.Stage},
                 {"modelHash", run_.config.StageSHA256}, {"boot", run_.boot}, {"info", Value(std::move(infoCopy))},
                 {"probePassed", true}};
    if (auto sent = sendFrame(conn_.ctx, ws_, hello, {}, run_.timing.sendLimit); !sent) return sent;

    core::Selector wake;
    auto onExit = wake.listen(run_.process.done());
    auto onEnd = wake.listen(conn_.ctx);
    auto onWelcome = wake.listen(welcome_);
    auto onRequest = wake.listen(queue_);
    auto welcomeBy = core::Clock::now() + run_.timing.welcomeWait;
    // The worker's end closes the runtime too, so the link's end is checked before the runtime's.
    while (!welcome_.isSet()) {
      if (conn_.ctx.done()) return {};
      if (run_.process.done().isSet()) return core::fail(nativeStageUnavailable());
      if (core::Clock::now() >= welcomeBy) return core::fail(coordinatorWelcomeTimeout());
      wake.waitUntil(welcomeBy);
    }
    run_.emit("ready", run_.boot);

    for (;;) {
      if (auto request = queue_.tryReceive()) {
        // An ended link also returns here, so requests still queued are dropped instead of
        // computed for nobody.
        if (auto handled = handle(*request); !handled || conn_.ctx.done()) return handled;
        continue;
      }
      if (conn_.ctx.done()) return {};
      if (run_.process.done().isSet()) return core::fail(nativeStageUnavailable());
      wake.wait();
    }
  }

  core::Result<void> handle(const Frame& request) {
    if (conn_.ctx.done()) return {};
    // Under the worker's context: a dropped link does not abort a step the runtime is computing.
    auto reply = run_.process.request(workerCtx_, request.Header, request.Payload);
    // Given back before the reply is sent, so a coordinator that sends its next request on seeing
    // the reply is not counted as over the limit.
    ++freeTokens_;
    // A stopping worker closes the runtime, so a failure seen now is not reported as a lost
    // runtime.
    if (workerCtx_.done()) return {};
    if (!reply && reply.error().is(nativeStageUnavailable())) return core::fail(reply.error());
    // Sessions are recorded before the link is checked again: an "open" that succeeds after the
    // link dropped must still be in the set for closeOpenSessions to close it.
    if (reply) {
      std::string session(text(request.Header, "session"));
      std::string_view op = text(request.Header, "op");
      if (op == "open") {
        sessions_.insert(session);
        run_.emit("computing", run_.boot);
      } else if (op == "close" && sessions_.erase(session) > 0 && sessions_.empty()) {
        run_.emit("ready", run_.boot);
      }
    }
    if (conn_.ctx.done()) return {};
    if (reply) return sendFrame(conn_.ctx, ws_, reply->Header, reply->Payload, run_.timing.sendLimit);
    // A refused request is answered and the link goes on. The runtime's own code is passed along;
    // other errors become the general code, without their details.
    const auto* refusal = reply.error().as<NativeRequestError>();
    Header failure{{"ok", false}, {"error", refusal != nullptr ? refusal->code : stageRequestFailed().message()}};
    if (const Value* id = lookup(request.Header, "id")) failure["id"] = *id;
    return sendFrame(conn_.ctx, ws_, failure, {}, run_.timing.sendLimit);
  }

  // The link's only reader. Anything out of order drops the whole link.
  void readRequests() {
    std::optional<core::Error> err;
    for (;;) {
      auto message = ws_.read(conn_.ctx);
      if (!message) {
        const auto* closed = message.error().as<net::PeerClosed>();
        // 1008 is WebSocket's policy violation code, taken here as refused authorization. Other
        // ways for the link to end leave the error empty, so keepLink may reconnect.
        if (closed != nullptr && closed->code == 1008) err = sharedStageAuthorizationRejected();
        break;
      }
      if (!message->binary) break;
      auto frame = decodeFrame(std::move(message->data));
      if (!frame) break;
      // The first frame has to be the welcome; a request sent ahead of it ends the link.
      if (!welcome_.isSet()) {
        if (!isWelcome(*frame)) break;
        welcome_.set();
        continue;
      }
      if (!validRequest(frame->Header, frame->Payload, run_.info)) break;
      // fetch_sub returns the count before the subtraction: 4, 3, 2 and 1 pass, and a fifth
      // request with none answered finds 0 and drops the link.
      if (freeTokens_.fetch_sub(1) <= 0) break;
      if (!queue_.send(conn_.ctx, std::move(*frame))) break;
    }
    ws_.closeNow();
    readerError_ = err;
    conn_.cancel();
  }

  // Runs under the worker's context because the connection's is already cancelled. Each session
  // has its own time limit, and a failed close is ignored so that the others still get their turn.
  void closeOpenSessions() {
    for (const auto& session : sessions_) {
      auto closeCtx = core::withTimeout(workerCtx_, run_.timing.sessionClose);
      (void)run_.process.request(closeCtx.ctx, Header{{"op", "close"}, {"session", session}}, {});
    }
  }

  const core::Context& workerCtx_;
  net::WebSocket& ws_;
  const WorkerRun& run_;
  core::ContextAndCancel conn_;
  core::Event welcome_;
  core::Channel<Frame> queue_{kInFlight};
  std::atomic<int> freeTokens_{kInFlight};
  std::set<std::string> sessions_;
  std::optional<core::Error> readerError_;  // written by the reader before it ends, read after the join
  // Declared last and therefore destroyed first, so the thread is joined before the members it
  // uses go away.
  std::jthread reader_;
};

// Loops over connections until the context ends, the runtime is lost or the coordinator refuses us.
core::Result<void> keepLink(const core::Context& ctx, const WorkerRun& run) {
  const std::string endpoint = stageEndpoint(run.config);
  ReconnectBackoff backoff(run.timing);
  core::Selector wake;
  auto onExit = wake.listen(run.process.done());
  auto onEnd = wake.listen(ctx);
  auto stopped = [&]() -> core::Result<void> {
    run.emit("stopped", run.boot);
    return {};
  };
  for (;;) {
    if (ctx.done()) return stopped();
    if (run.process.done().isSet()) return core::fail(nativeStageUnavailable());
    auto started = core::Clock::now();
    net::DialOptions options;
    options.url = endpoint;
    options.headers = {{"Authorization", "Bearer " + run.config.Token}};
    options.timeout = run.timing.dialLimit;
    options.readLimit = kMaxFrameBytes;
    options.liveness = run.timing.liveness;
    auto ws = net::WebSocket::dial(ctx, options);
    if (!ws) {
      const auto* refused = ws.error().as<net::HandshakeRefused>();
      // Other dial failures, such as an unreachable host or another status, count as temporary and
      // are retried after the backoff.
      if (refused != nullptr && (refused->status == 401 || refused->status == 403)) {
        return core::fail(sharedStageAuthorizationRejected());
      }
    } else {
      run.emit("connected", run.boot);
      auto served = Connection(ctx, **ws, run).serve();
      // The context is checked before the result, because stopping also closes the runtime and
      // could otherwise pass for its loss.
      if (ctx.done()) return stopped();
      if (!served && (served.error().is(nativeStageUnavailable()) ||
                      served.error().is(sharedStageAuthorizationRejected()))) {
        return served;
      }
    }
    if (ctx.done()) return stopped();
    if (run.process.done().isSet()) return core::fail(nativeStageUnavailable());
    run.emit("reconnecting", run.boot);
    // Counted from before the dial, so it includes connecting, serving and closing leftover
    // sessions.
    auto heldFor = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - started);
    auto until = core::Clock::now() + backoff.after(heldFor);
    // A wake-up may come before the deadline, so both stop conditions and the time are checked
    // again on each pass.
    while (core::Clock::now() < until) {
      if (ctx.done()) return stopped();
      if (run.process.done().isSet()) return core::fail(nativeStageUnavailable());
      wake.waitUntil(until);
    }
  }
}

}  // namespace

core::Result<void> runWorker(const core::Context& ctx, const Config& config, Launcher launch, Notify notify,
                             WorkerTiming timing) {
  // The timing is this function's own copy, so filling in defaults does not touch the caller's
  // values.
  const WorkerTiming defaults;
  setDefault(timing.reconnectBase, defaults.reconnectBase);
  setDefault(timing.dialLimit, defaults.dialLimit);
  setDefault(timing.backoffCap, defaults.backoffCap);
  setDefault(timing.heldLink, defaults.heldLink);
  setDefault(timing.welcomeWait, defaults.welcomeWait);
  setDefault(timing.sendLimit, defaults.sendLimit);
  setDefault(timing.sessionClose, defaults.sessionClose);
  setDefault(timing.liveness.pingAfter, defaults.liveness.pingAfter);
  setDefault(timing.liveness.silenceLimit, defaults.liveness.silenceLimit);
  if (!launch) launch = launchNative;
  auto emit = [&](const std::string& event, const std::string& detail) {
    if (notify) notify(config.WorkerID, config.Stage, event, detail);
  };

  if (auto valid = validateConfig(config); !valid) return valid;
  emit("verifying_stage", "");
  if (auto verified = verifyModel(ctx, config); !verified) return verified;
  emit("loading_stage", "");
  auto launched = launch(config);
  if (!launched) return core::fail(launched.error());
  std::unique_ptr<StageProcess> process = std::move(*launched);
  // From here on the runtime ends with the worker; a stop closes it at once, even mid-request.
  auto watcher = ctx.onDone([&process] { process->close(); });
  // Every return after the launch goes through here. The watcher's callback refers to the local
  // process pointer, so it is released before that goes out of scope. Diagnostics are attached
  // just to real failures, not to a stop by the context.
  auto finish = [&](core::Result<void> result) -> core::Result<void> {
    watcher.release();
    process->close();
    // A refused authorization is the coordinator's verdict, not the runtime's: its output says nothing
    // about it, so none is attached.
    if (!result && !ctx.done() && !result.error().is(sharedStageAuthorizationRejected())) {
      return core::fail(withDiagnostics(result.error(), *process, config.Token));
    }
    return result;
  };

  auto info = startupProbe(ctx, *process, config);
  if (!info) return finish(core::fail(info.error()));
  // Drawn once per run and written as 32 hex digits; reconnects repeat the same identifier in
  // their hello.
  auto random = core::randomBytes(16);
  if (!random) return finish(core::fail(identityRandomnessUnavailable()));
  WorkerRun run{config, notify, timing, *process, *info, core::hex(*random)};
  run.emit("stage_verified", run.boot);
  return finish(keepLink(ctx, run));
}

}  // namespace residentclient
