/*
 * Plays the coordinator's end of a stage link: it checks the provider's hello, sends requests,
 * pairs replies with them by id and judges each reply by the request's "op". readHello() has to
 * succeed before a forward, because the stored hello supplies the width, vocabulary size and final
 * flag that forward replies are measured against. Frames that arrive while call() waits for
 * another id are parked in a queue guarded by the mutex, and next() empties that queue before it
 * reads the link. Protocol faults reach the violation callback as well as the caller, while a
 * timeout or a closed link is only returned as an error.
 */
#include "fakes/coordinator/stage_link.h"

#include <cmath>
#include <cstring>
#include <set>

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

// The length counts digits, so a 32-byte digest needs 64. Upper case is refused, which lets
// digests be compared as plain strings.
bool lowerHex(const Json& v, std::size_t length) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One to 80 characters, starting with a letter: "no_slot" passes, while "_busy", "2many" and
// "Busy" do not.
bool errorCode(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 80 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A missing or non-integer value reads as 0, so a range check has to come first wherever 0 must
// not pass for an answer.
int64_t number(const Json& header, const char* key) {
  auto it = header.find(key);
  return it != header.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// operator[] on a const nlohmann object is undefined for an absent key. The checks below therefore
// ask has() first and rely on || to stop there.
bool has(const Json& header, const char* key) { return header.contains(key); }

// The runtime's description: what the provider's own check requires of it, so that the coordinator can
// rely on it for building requests.
std::string infoFault(const Json& info) {
  struct Range {
    const char* key;
    int64_t min, max;
  };
  for (auto [key, min, max] : {Range{"width", 1, 16384}, Range{"layers", 1, 1000}, Range{"start", 0, 1000},
                               Range{"end", 1, 1000}, Range{"vocab", 1, 1000000}, Range{"slots", 1, 2},
                               Range{"context", 128, 2048}}) {
    if (!has(info, key) || !isInteger(info[key], min, max)) return std::string("\"") + key + "\" is not an integer in range";
  }
  // As "layers" is at least 1, this also forces end above start: start 12 and end 24 need 12
  // layers, while start 5 and end 5 would need 0, which the range has already refused.
  if (number(info, "layers") != number(info, "end") - number(info, "start")) return "\"layers\" differs from end - start";
  if (!has(info, "final") || !info["final"].is_boolean()) return "\"final\" is not a boolean";
  if (!has(info, "modelSHA256") || !lowerHex(info["modelSHA256"], 64)) return "\"modelSHA256\" is not a digest";
  return "";
}

// What is wrong with a hello, or nothing.
std::string helloFault(const StageFrame& frame, const std::vector<std::string>& stageSha256) {
  const Json& h = frame.header;
  static const std::set<std::string> keys = {"id", "op", "stage", "modelHash", "boot", "info", "probePassed", "payloadBytes"};
  // Only the top level is closed to unknown keys; extra keys inside "info" pass.
  for (const auto& [key, value] : h.items()) {
    if (!keys.contains(key)) return "hello carries the unexpected key \"" + key + "\"";
  }
  // The null default makes an absent key compare unequal to "hello" instead of throwing.
  if (h.value("id", Json()) != "hello" || h.value("op", Json()) != "hello") return "first message is not a hello";
  if (!has(h, "stage") || !isInteger(h["stage"], 0, 63)) return "hello \"stage\" is not an integer from 0 to 63";
  if (!has(h, "modelHash") || !lowerHex(h["modelHash"], 64)) return "hello \"modelHash\" is not a lowercase SHA-256";
  if (!has(h, "boot") || !lowerHex(h["boot"], 32)) return "hello \"boot\" is not 32 lowercase hex digits";
  // The null id must be written out; an "info" without an "id" is refused too.
  if (!has(h, "info") || !h["info"].is_object() || !h["info"].contains("id") || !h["info"]["id"].is_null()) {
    return "hello \"info\" is not the runtime's info with a null id";
  }
  if (auto bad = infoFault(h["info"]); !bad.empty()) return "hello info: " + bad;
  if (h.value("probePassed", Json()) != true) return "hello \"probePassed\" is not true";
  if (!frame.payload.empty()) return "hello carries a payload";
  auto stage = static_cast<std::size_t>(number(h, "stage"));
  // A stage past the end of the list, or with an empty entry, has no pinned digest and may report
  // any well-formed one. With pins for stages 0 and 1 only, stage 2 is not compared.
  if (stage < stageSha256.size() && !stageSha256[stage].empty() && h["modelHash"] != stageSha256[stage]) {
    return "hello \"modelHash\" is not the pinned digest of stage " + std::to_string(stage);
  }
  return "";
}

}  // namespace

// Takes the bits through memcpy and writes them lowest byte first, so the result doesn't depend on
// the host's byte order: 1.0f (0x3f800000) becomes 00 00 80 3f.
std::string floatRows(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

StageLink::StageLink(std::shared_ptr<WsLink> link, Violation violation)
    : link_(std::move(link)), violation_(std::move(violation)) {}

// Cuts by the prefix's length without comparing the text, so the result means something only for a
// path on that route. A path no longer than the prefix gives an empty id.
std::string StageLink::workerId() const {
  constexpr std::string_view prefix = "/api/ai/shared/worker/";
  const auto& path = request().path;
  return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
}

// The static empty object gives the reference something to point at before a hello is stored.
// Otherwise it points into hello_, so a later readHello() that succeeds replaces what it refers
// to.
const nlohmann::ordered_json& StageLink::runtimeInfo() const {
  static const Json empty = Json::object();
  auto it = hello_.header.find("info");
  return it != hello_.header.end() && it->is_object() ? *it : empty;
}

// Reports the line and also returns it, so that callers can report and fail in one expression.
std::string StageLink::fault(const std::string& what) {
  std::string line = "stage link " + request().path + ": " + what;
  violation_(line);
  return line;
}

core::Result<void> StageLink::readHello(std::chrono::milliseconds timeout, const std::vector<std::string>& stageSha256) {
  auto frame = next(timeout);
  // next() has already reported a malformed frame, so its error is passed on without a second
  // report.
  if (!frame) return core::fail(frame.error());
  if (auto why = helloFault(*frame, stageSha256); !why.empty()) return core::fail(fault(why));
  // Stored only once the checks have passed; a refused hello leaves hello_ as it was.
  hello_ = std::move(*frame);
  return {};
}

void StageLink::sendWelcome() { send(Json{{"op", "welcome"}, {"id", "welcome"}, {"ok", true}}); }

void StageLink::send(nlohmann::ordered_json header, std::string_view payload) {
  auto bytes = encodeStageFrame(std::move(header), payload);
  // There is no result to return, so the failure shows up as a violation and nothing is sent. A
  // call() that gets here still waits for its reply until the timeout.
  if (!bytes) {
    fault("the test tried to send an unencodable frame: " + bytes.error().message());
    return;
  }
  link_->send(std::move(*bytes), true);
}

void StageLink::sendRaw(std::string bytes, bool binary) { link_->send(std::move(bytes), binary); }

core::Result<StageFrame> StageLink::next(std::chrono::milliseconds timeout) {
  {
    // The lock covers only the queue and is released before the blocking receive, so a waiting
    // next() doesn't stop call() on another thread from parking a frame.
    std::lock_guard lock(mu_);
    if (!unclaimed_.empty()) {
      StageFrame f = std::move(unclaimed_.front());
      unclaimed_.pop_front();
      return f;
    }
  }
  auto message = link_->receive(timeout);
  // receive() comes back empty in both cases; closed() tells them apart.
  if (!message) return core::fail(link_->closed() ? "stage link closed" : "no stage frame in time");
  if (!message->binary) return core::fail(fault("text message on the stage link"));
  auto frame = decodeStageFrame(message->data);
  if (!frame) return core::fail(fault("malformed frame: " + frame.error().message()));
  return frame;
}

core::Result<StageFrame> StageLink::call(nlohmann::ordered_json header, std::string payload,
                                         std::chrono::milliseconds timeout) {
  if (!header.contains("id")) header["id"] = "req-" + std::to_string(nextId_++);
  const std::string id = header["id"].is_string() ? header["id"].get<std::string>() : std::string();
  // Passes a copy, because checkReply() needs the request, with its id, once the answer is in.
  send(header, payload);
  // One deadline for the whole loop, so stray frames don't extend the wait: with 30 s allowed and
  // a stray after 10 s, 20 s remain. The clamp below keeps a passed deadline from giving a
  // negative timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = link_->receive(std::max(left, std::chrono::milliseconds(0)));
    if (!message) return core::fail(link_->closed() ? "stage link closed" : "no reply to " + id + " in time");
    if (!message->binary) return core::fail(fault("text message on the stage link"));
    auto frame = decodeStageFrame(message->data);
    if (!frame) return core::fail(fault("malformed frame: " + frame.error().message()));
    // A frame with no id compares as null and is parked as well. Only next() hands parked frames
    // out; call() reads from the link alone.
    if (frame->header.value("id", Json()) != id) {
      std::lock_guard lock(mu_);
      unclaimed_.push_back(std::move(*frame));
      continue;
    }
    if (auto ok = checkReply(header, *frame); !ok) return core::fail(ok.error());
    return frame;
  }
}

// Success means the reply is well formed, not that the request was granted: a refusal with a
// proper error code passes, so callers still have to look at "ok". An "op" without a branch here,
// such as open or close, needs only "ok" and an empty payload.
core::Result<void> StageLink::checkReply(const nlohmann::ordered_json& req, const StageFrame& reply) {
  const Json& h = reply.header;
  const std::string op = req.value("op", "");
  auto bad = [&](const std::string& why) { return core::fail(fault("reply to " + op + " " + req["id"].dump() + ": " + why)); };
  if (!has(h, "ok") || !h["ok"].is_boolean()) return bad("\"ok\" is not a boolean");
  if (!h["ok"].get<bool>()) {
    if (!has(h, "error") || !errorCode(h["error"])) return bad("a refusal without an error code");
    if (!reply.payload.empty()) return bad("a refusal with a payload");
    return {};
  }
  if (op == "info") {
    // An info reply carries these fields at its top level, whereas the hello nests them under
    // "info".
    if (auto why = infoFault(h); !why.empty()) return bad(why);
  } else if (op == "tokenize") {
    if (!has(h, "tokens") || !h["tokens"].is_array()) return bad("\"tokens\" is not an array");
    for (const auto& t : h["tokens"]) {
      if (!isInteger(t, 0, INT64_MAX)) return bad("a token id is not a non-negative integer");
    }
  } else if (op == "forward") {
    // Token requests are counted by their array, row requests by "count". Three tokens sent at
    // position 10 must be answered with position 13.
    int64_t steps = req.contains("tokens") ? static_cast<int64_t>(req["tokens"].size()) : number(req, "count");
    if (!has(h, "position") || !isInteger(h["position"], 0, INT64_MAX) || number(h, "position") != number(req, "position") + steps) {
      return bad("\"position\" is not the request's position plus its steps");
    }
    const Json& inf = runtimeInfo();
    bool final = inf.value("final", false);
    std::string kind = h.value("kind", "");
    if (final) {
      if (kind != "token") return bad("a final stage must answer \"kind\": \"token\"");
      if (!has(h, "token") || !isInteger(h["token"], 0, number(inf, "vocab") - 1)) return bad("\"token\" outside the vocabulary");
      if (!has(h, "eog") || !h["eog"].is_boolean()) return bad("\"eog\" is not a boolean");
      if (!has(h, "pieceHex") || !h["pieceHex"].is_string() || h["pieceHex"].get_ref<const std::string&>().size() % 2 != 0) {
        return bad("\"pieceHex\" is not hexadecimal text");
      }
    } else {
      int64_t width = number(inf, "width");
      if (kind != "hidden") return bad("a stage that is not final must answer \"kind\": \"hidden\"");
      if (number(h, "width") != width || number(h, "count") != steps) return bad("\"width\" or \"count\" do not match");
      // For example, 2 rows of width 4096 need 2 x 4096 x 4 = 32768 bytes.
      if (reply.payload.size() != static_cast<std::size_t>(steps * width * 4)) return bad("payload is not count x width float32");
      for (std::size_t i = 0; i + 4 <= reply.payload.size(); i += 4) {
        uint32_t bits = 0;
        // Starts from the highest byte to undo the little-endian order, the reverse of
        // floatRows().
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<uint8_t>(reply.payload[i + b]);
        float f = 0;
        std::memcpy(&f, &bits, 4);
        if (!std::isfinite(f)) return bad("a hidden value is not finite");
      }
      // Leaves early because a hidden reply is the one kind that may carry a payload; the others
      // fall through to the check that it is empty.
      return {};
    }
  }
  if (!reply.payload.empty()) return bad("an unexpected payload");
  return {};
}

core::Result<StageFrame> StageLink::info(std::chrono::milliseconds timeout) { return call(Json{{"op", "info"}}, {}, timeout); }

core::Result<StageFrame> StageLink::tokenize(const std::string& text) { return call(Json{{"op", "tokenize"}, {"text", text}}); }

core::Result<StageFrame> StageLink::open(const std::string& session) { return call(Json{{"op", "open"}, {"session", session}}); }

core::Result<StageFrame> StageLink::close(const std::string& session) { return call(Json{{"op", "close"}, {"session", session}}); }

core::Result<StageFrame> StageLink::forwardTokens(const std::string& session, int64_t position, const std::vector<int64_t>& tokens) {
  return call(Json{{"op", "forward"}, {"session", session}, {"position", position}, {"tokens", tokens}});
}

core::Result<StageFrame> StageLink::forwardRows(const std::string& session, int64_t position, const std::vector<float>& values,
                                                int64_t rows) {
  // "count" is taken from rows as given, so the caller must pass rows times the stage's width
  // values.
  return call(Json{{"op", "forward"}, {"session", session}, {"position", position}, {"count", rows}}, floatRows(values));
}

}  // namespace fakes
