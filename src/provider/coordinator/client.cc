#include "provider/coordinator/client.h"

#include <optional>

#include "core/json_raw.h"
#include "core/json_reader.h"
#include "core/json_value_end.h"
#include "net/http_client.h"

namespace provider {

std::string CoordinatorHTTPError::text() const {
  if (Message.empty()) return "Coordinator HTTP " + std::to_string(StatusCode);
  return "HTTP " + std::to_string(StatusCode) + ": " + Message;
}

core::Error makeCoordinatorHTTPError(int status, std::string message) {
  CoordinatorHTTPError detail{status, std::move(message)};
  std::string text = detail.text();
  return core::Error::typed(std::move(detail), std::move(text));
}

core::Error makePermanentConnectionError(std::string message) {
  std::string text = message;
  return core::Error::typed(PermanentConnectionError{std::move(message)}, std::move(text));
}

core::Error makePreparationError(core::Error inner) {
  std::string text = inner.message();
  return core::Error::typed(PreparationError{inner}, std::move(text), inner);
}

const core::Error& connectionFailed() {
  static const core::Error err("Connection failed");
  return err;
}

bool permanentConnectionFailure(const core::Error& err, bool relaxed) {
  if (err.as<PermanentConnectionError>() != nullptr) return true;
  const auto* http = err.as<CoordinatorHTTPError>();
  if (http == nullptr) return false;
  int status = http->StatusCode;
  if (status < 400 || status > 499 || status == 408 || status == 425 || status == 429) return false;
  return !(relaxed && status == 403);
}

RequestValue RequestValue::record(std::string json) {
  RequestValue v;
  v.record_ = std::move(json);
  return v;
}

core::Result<std::string> RequestValue::encode() const {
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
  if (text.size() > kErrorTextLimit) return {};
  return text;
}

// Reads a reply body the way a stream decoder takes one JSON value from it: up to a byte limit, and no
// further than the end of the first value, so that neither a long tail nor a peer that keeps the
// connection open after its value delays the answer.
class ReplyReader {
 public:
  // `decodes`: whether the bytes are kept for decoding; without it the body is only read (up to the
  // limit) and dropped.
  ReplyReader(uint64_t limit, bool decodes) : limit_(limit), decodes_(decodes) {}

  // Takes the next piece; net::readEnough() once nothing more will be read.
  core::Result<void> take(std::string_view piece) {
    uint64_t room = limit_ - read_;
    bool atLimit = piece.size() >= room;
    if (atLimit) piece = piece.substr(0, room);
    read_ += piece.size();
    if (!decodes_) return atLimit ? core::fail(net::readEnough()) : core::Result<void>{};
    kept_.append(piece);
    if (auto end = valueEnd_.feed(piece)) {
      kept_.resize(*end);
      return core::fail(net::readEnough());
    }
    return atLimit ? core::fail(net::readEnough()) : core::Result<void>{};
  }

  // What was kept: the first value and what preceded it, or everything read when it did not end.
  std::string_view kept() const { return kept_; }

 private:
  uint64_t limit_;
  bool decodes_;
  uint64_t read_ = 0;
  std::string kept_;
  core::JsonValueEnd valueEnd_;
};

}  // namespace

core::Result<void> requestJSON(const core::Context& ctx, const std::string& method, const std::string& url,
                               const std::string& token, const RequestValue& value, const ReplyTarget& target) {
  auto body = value.encode();
  if (!body) return core::fail(body.error());

  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  int status = 0;
  std::optional<ReplyReader> reply;
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    status = head.status;
    bool success = status >= 200 && status <= 299;
    reply.emplace(success ? kReplyReadLimit : kErrorReadLimit, !success || static_cast<bool>(target));
    return {};
  };
  req.onBody = [&](std::string_view piece) { return reply->take(piece); };

  auto exchanged = net::perform(ctx, req);
  bool success = status >= 200 && status <= 299;
  if (!exchanged) {
    if (!transportFailure(exchanged.error())) return core::fail(exchanged.error());  // the request could not be built
    // Once the head has told a refusal, the status decides; a body that fails after it only loses its
    // error text (unless the text had already arrived whole).
    if (status == 0 || success) return core::fail(connectionFailed());
  }
  if (!success) return core::fail(makeCoordinatorHTTPError(status, errorText(reply->kept())));
  if (!target) return {};
  auto json = core::firstValue(reply->kept());
  if (!json) return core::fail(json.error());
  return target(*json);
}

core::Result<void> api(const core::Context& ctx, const std::string& origin, const std::string& token,
                       const std::string& route, const RequestValue& value, const ReplyTarget& target,
                       std::chrono::milliseconds limit) {
  auto call = core::withTimeout(ctx, limit);
  auto result = requestJSON(call.ctx, "POST", origin + "/api/ai/worker/" + route, token, value, target);
  call.cancel();
  return result;
}

}  // namespace provider
