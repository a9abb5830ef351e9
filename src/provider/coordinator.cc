/*
 * Sends JSON requests to the coordinator and sorts what can go wrong into typed errors. api() adds
 * the worker route and a time limit, and requestJSON() encodes the value, collects a bounded part
 * of the reply and passes its first JSON value to the target. A refusal becomes an error with its
 * HTTP status, which permanentConnectionFailure() later reads to tell lasting failures from
 * passing ones.
 */
#include "provider/coordinator.h"

#include "core/json_raw.h"
#include "core/json_reader.h"
#include "net/http_client.h"

namespace provider {

// Status 503 with the message "busy" reads "HTTP 503: busy"; without a message it is "Coordinator
// HTTP 503".
std::string coordinatorHTTPError::text() const {
  if (Message.empty()) return "Coordinator HTTP " + std::to_string(StatusCode);
  return "HTTP " + std::to_string(StatusCode) + ": " + Message;
}

core::Error makeCoordinatorHTTPError(int status, std::string message) {
  coordinatorHTTPError detail{status, std::move(message)};
  // The text must be built before detail is moved from in the next statement.
  std::string text = detail.text();
  return core::Error::typed(std::move(detail), std::move(text));
}

core::Error makePermanentConnectionError(std::string message) {
  std::string text = message;
  return core::Error::typed(permanentConnectionError{std::move(message)}, std::move(text));
}

core::Error makePreparationError(core::Error inner) {
  std::string text = inner.message();
  return core::Error::typed(preparationError{inner}, std::move(text), inner);
}

const core::Error& connectionFailed() {
  static const core::Error err("Connection failed");
  return err;
}

// True for a permanent connection error and for 4xx replies other than 408, 425 and 429. So 404 is
// permanent, while 500 and errors of other types are not. With relaxed set, 403 stops being
// permanent too.
bool permanentConnectionFailure(const core::Error& err, bool relaxed) {
  if (err.as<permanentConnectionError>() != nullptr) return true;
  const auto* http = err.as<coordinatorHTTPError>();
  if (http == nullptr) return false;
  int status = http->StatusCode;
  if (status < 400 || status > 499 || status == 408 || status == 425 || status == 429) return false;
  return !(relaxed && status == 403);
}

requestValue requestValue::record(std::string json) {
  requestValue v;
  v.record_ = std::move(json);
  return v;
}

// A ready-made record goes out unchanged and takes precedence over an assembled value; with
// neither, the body is empty.
core::Result<std::string> requestValue::encode() const {
  if (record_) return *record_;
  if (!assembled_) return std::string();
  try {
    // Invalid UTF-8 in a string (a device description, say) goes out as U+FFFD rather than failing
    // the whole request.
    return assembled_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(e.what());
  }
}

namespace {

// Ends a transfer once the reply has given all that will be read of it.
const core::Error& readLimitReached() {
  static const core::Error err("reply read limit reached");
  return err;
}

bool transportFailure(const core::Error& err) {
  return err.as<net::TransportFailure>() != nullptr || err.is(core::canceled()) || err.is(core::deadlineExceeded());
}

// The `error` text of a failed reply's JSON object, when it is 1 to 500 bytes long; anything else
// (no JSON, no such member, another type, a longer text) gives none.
std::string errorText(std::string_view body) {
  auto value = core::firstValue(body);
  if (!value) return {};
  auto parsed = core::parseJSON(*value);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  // A text over the limit is dropped whole, not cut, and the caller then reports the bare status.
  if (text.size() > kErrorTextLimit) return {};
  return text;
}

}  // namespace

core::Result<void> requestJSON(const core::Context& ctx, const std::string& method, const std::string& url,
                               const std::string& token, const requestValue& value, const replyTarget& target) {
  auto body = value.encode();
  if (!body) return core::fail(body.error());

  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  int status = 0;
  bool success = false;
  uint64_t limit = 0;
  uint64_t read = 0;
  std::string kept;
  // The limit starts at 0 and is set here, so the head has to arrive before any body piece.
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    status = head.status;
    success = status >= 200 && status <= 299;
    limit = success ? kReplyReadLimit : kErrorReadLimit;
    return {};
  };
  // Keeps at most limit bytes. With a limit of 10 and 8 bytes read, a piece of 5 is cut to 2 and
  // the transfer ends. A piece that fits exactly does not end it; the next non-empty one finds no
  // room and does.
  req.onBody = [&](std::string_view piece) -> core::Result<void> {
    // A refusal's body is kept even without a target, because its error text is taken from it.
    bool keep = !success || static_cast<bool>(target);
    uint64_t room = limit - read;
    bool last = piece.size() > room;
    if (last) piece = piece.substr(0, room);
    if (keep) kept.append(piece);
    read += piece.size();
    if (last) return core::fail(readLimitReached());
    return {};
  };

  auto exchanged = net::perform(ctx, req);
  // Reaching the read limit is the callback's own way to stop, so it counts as a finished
  // exchange.
  if (!exchanged && !exchanged.error().is(readLimitReached())) {
    if (transportFailure(exchanged.error())) return core::fail(connectionFailed());
    return core::fail(exchanged.error());  // the request could not be built
  }
  if (!success) return core::fail(makeCoordinatorHTTPError(status, errorText(kept)));
  if (!target) return {};
  // A value cut off by the read limit is incomplete and is reported here as a decoding error.
  auto json = core::firstValue(kept);
  if (!json) return core::fail(json.error());
  return target(*json);
}

core::Result<void> api(const core::Context& ctx, const std::string& origin, const std::string& token,
                       const std::string& route, const requestValue& value, const replyTarget& target,
                       std::chrono::milliseconds limit) {
  // The time limit spans the whole call, including the target's work on the reply, and the derived
  // context is cancelled once the result is in.
  auto call = core::withTimeout(ctx, limit);
  auto result = requestJSON(call.ctx, "POST", origin + "/api/ai/worker/" + route, token, value, target);
  call.cancel();
  return result;
}

}  // namespace provider
