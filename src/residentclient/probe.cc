/*
 * Decides whether a newly started runtime may be used. startupProbe sends info, open, tokenize on
 * a first stage only, forward and close, in that order, and returns at the first failure. The
 * description that info returns is checked before anything else, because its start, width, vocab
 * and final then shape the forward request and the checks on its reply.
 */
#include "residentclient/probe.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "core/hex.h"
#include "residentclient/errors.h"
#include "residentclient/rows.h"

namespace residentclient {

namespace {

constexpr std::string_view kRuntimeVersion = "b10107-swarm1";
constexpr std::string_view kProbeSession = "startup_probe";
constexpr std::size_t kMaxPieceHex = 65536;

// Tests presence and type only: a key that holds false passes, a missing key or another type does
// not.
bool isBoolean(const Header& h, std::string_view key) {
  const Value* v = lookup(h, key);
  return v != nullptr && v->boolean() != nullptr;
}

// Two digits make a byte, so an odd length fails. The empty string passes, as do capital letters.
bool isHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    // std::isxdigit is undefined for negative values other than EOF, which a plain char above 127
    // can become, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One row of the probe's hidden state: value i is sin(i + 1) × 0.01 as float32, little-endian.
std::string probeRow(int64_t width) {
  std::string row(static_cast<std::size_t>(width) * 4, '\0');
  for (int64_t i = 0; i < width; ++i) {
    // The sine is taken in double and narrowed once. Value 0 is sin(1) × 0.01, about 0.0084, and
    // no value leaves the range ±0.01.
    float f = static_cast<float>(std::sin(static_cast<double>(i + 1)) * 0.01);
    std::memcpy(row.data() + i * 4, &f, sizeof f);
  }
  return row;
}

// The checks of a forward reply at position 1.
bool validStep(const Frame& reply, const Header& info, int64_t vocab, int64_t width) {
  const Header& h = reply.Header;
  // The probe feeds one token or row at position 0, so the position must now be 1. A missing key
  // gives an empty optional, which also differs from 1.
  if (integer(h, "position", 1, 1) != 1) return false;
  if (truth(info, "final")) {
    std::string_view piece = text(h, "pieceHex");
    // An empty piece is allowed, and text reads a missing key as empty too, so the value itself is
    // looked up to tell the two apart.
    const Value* pieceValue = lookup(h, "pieceHex");
    return integer(h, "token", 0, vocab - 1) && isBoolean(h, "eog") && pieceValue != nullptr &&
           pieceValue->string() != nullptr && piece.size() <= kMaxPieceHex && isHex(piece) &&
           text(h, "kind") == "token" && reply.Payload.empty();
  }
  // The size is settled before finiteRows reads the payload: one row of width 4096 must be exactly
  // 16384 bytes.
  return integer(h, "width", width, width) && integer(h, "count", 1, 1) && text(h, "kind") == "hidden" &&
         reply.Payload.size() == static_cast<std::size_t>(width) * 4 && finiteRows(reply.Payload);
}

}  // namespace

bool validInfo(const Header& info, const Config& c) {
  auto width = integer(info, "width", 1, 16384);
  auto layers = integer(info, "layers", 1, 1000);
  auto start = integer(info, "start", 0, 1000);
  auto end = integer(info, "end", 1, 1000);
  auto vocab = integer(info, "vocab", 1, 1000000);
  auto slots = integer(info, "slots", 1, 2);
  auto context = integer(info, "context", 128, 2048);
  if (!width || !layers || !start || !end || !vocab || !slots || !context || !isBoolean(info, "final")) return false;
  // The end layer is exclusive: start 10 and end 20 must come with 10 layers.
  if (*layers != *end - *start || *slots != c.Slots || *context != c.Context) return false;
  if (!core::isHex64(text(info, "modelSHA256"))) return false;
  // Stage 0 must begin at layer 0, and no other stage may.
  if ((*start == 0) != (c.Stage == 0)) return false;
  if (!c.ModelSHA256.empty()) {
    bool pinned = text(info, "runtime") == kRuntimeVersion && text(info, "modelSHA256") == c.ModelSHA256 &&
                  *start == c.Start && *end == c.End && *width == c.Width && truth(info, "final") == c.Final;
    if (!pinned) return false;
  }
  if (c.GPULayers != 0 && !(truth(info, "fullGpuOffload") && text(info, "executionDevice") == "gpu")) return false;
  return true;
}

core::Result<Header> startupProbe(const core::Context& ctx, StageProcess& process, const Config& config) {
  auto info = process.request(ctx, Header{{"op", "info"}}, {});
  if (!info) return core::fail(info.error());
  if (!validInfo(info->Header, config)) return core::fail(nativeStageMismatch());
  // Refers into info, which is moved from only in the return statement, after the last use of this
  // reference.
  const Header& description = info->Header;
  // validInfo has checked these bounds.
  int64_t vocab = *integer(description, "vocab", 1, 1000000);
  int64_t width = *integer(description, "width", 1, 16384);

  if (auto opened = process.request(ctx, Header{{"op", "open"}, {"session", kProbeSession}}, {}); !opened) {
    return core::fail(opened.error());
  }
  Header step = {{"op", "forward"}, {"session", kProbeSession}, {"position", 0}};
  std::string payload;
  if (*integer(description, "start", 0, 1000) != 0) {
    step.insert_or_assign("count", 1);
    payload = probeRow(width);
  } else {
    auto tokens = process.request(ctx, Header{{"op", "tokenize"}, {"text", "Hello."}}, {});
    if (!tokens) return core::fail(tokens.error());
    const Value* list = lookup(tokens->Header, "tokens");
    const Array* ids = list != nullptr ? list->array() : nullptr;
    // Only the first id is sent on, so only that one is held to the range 0 to vocab - 1.
    if (ids == nullptr || ids->empty() || !integer(&ids->front(), 0, vocab - 1)) {
      return core::fail(startupProbeFailed());
    }
    step.insert_or_assign("tokens", Array{ids->front()});
  }
  auto reply = process.request(ctx, step, payload);
  if (!reply || !validStep(*reply, description, vocab, width)) return core::fail(startupProbeFailed());

  if (auto closed = process.request(ctx, Header{{"op", "close"}, {"session", kProbeSession}}, {}); !closed) {
    return core::fail(closed.error());
  }
  return std::move(info->Header);
}

}  // namespace residentclient
