/*
 * Decides whether a request's header and payload are well formed for the runtime that info
 * describes. validRequest chooses the rules by operation and gathers the keys that operation may
 * carry; for forward, validForward adds its own keys to the same set and takes its limits from
 * info. A header with a key outside the set is refused at the end.
 */
#include "residentclient/request.h"

#include <cstdint>
#include <set>

#include "residentclient/patterns.h"
#include "residentclient/rows.h"

namespace residentclient {

namespace {

constexpr std::size_t kMaxTokenizeText = 16384;
constexpr int64_t kMaxStepRows = 128;

bool validSession(const Header& request) { return validName(text(request, "session")); }

// The "forward" rules; adds the keys it allows.
bool validForward(const Header& request, std::string_view payload, const Header& info,
                  std::set<std::string_view>& allowed) {
  allowed.insert({"session", "position"});
  if (!validSession(request)) return false;
  // An unusable context becomes 0. Every step then fails at the final comparison, since steps is
  // at least 1.
  int64_t context = integer(info, "context", 128, 2048).value_or(0);
  auto position = integer(request, "position", 0, context);
  if (!position) return false;
  int64_t steps = 0;
  if (integer(info, "start", 0, 1000).value_or(0) != 0) {
    // A later stage takes hidden-state rows.
    allowed.insert("count");
    auto count = integer(request, "count", 1, kMaxStepRows);
    if (!count) return false;
    int64_t width = integer(info, "width", 1, 16384).value_or(0);
    // The product cannot overflow: the largest is 128 × 16384 × 4 = 8388608 bytes. Three rows of
    // width 4096 need exactly 49152.
    if (payload.size() != static_cast<uint64_t>(*count * width * 4)) return false;
    if (!finiteRows(payload)) return false;
    steps = *count;
  } else {
    // The first stage takes token ids.
    allowed.insert("tokens");
    const Value* tokens = lookup(request, "tokens");
    const Array* list = tokens != nullptr ? tokens->array() : nullptr;
    if (list == nullptr || list->empty() || static_cast<int64_t>(list->size()) > kMaxStepRows) return false;
    if (!payload.empty()) return false;
    int64_t vocab = integer(info, "vocab", 1, 1000000).value_or(0);
    for (const Value& token : *list) {
      if (!integer(&token, 0, vocab - 1)) return false;
    }
    steps = static_cast<int64_t>(list->size());
  }
  // A step may fill the context exactly: with context 512 and position 500, 12 steps pass and 13
  // do not.
  return *position + steps <= context;
}

}  // namespace

bool validRequest(const Header& request, std::string_view payload, const Header& info) {
  // A missing or non-text "op" reads as the empty text, which names no operation; likewise for "id".
  std::string_view name = text(request, "op");
  if (!validName(text(request, "id"))) return false;

  std::set<std::string_view> allowed = {"id", "op", "payloadBytes"};
  if (name == "info") {
    // nothing further
  } else if (name == "open" || name == "close") {
    allowed.insert("session");
    if (!validSession(request)) return false;
  } else if (name == "tokenize") {
    allowed.insert("text");
    // Looked up directly because text would read a missing key as empty, while an empty string
    // that is present is accepted.
    const Value* t = lookup(request, "text");
    if (t == nullptr || t->string() == nullptr || t->string()->size() > kMaxTokenizeText) return false;
  } else if (name == "forward") {
    if (!validForward(request, payload, info, allowed)) return false;
  } else {
    return false;
  }
  if (name != "forward" && !payload.empty()) return false;
  // Runs last, when the set is complete. A first stage's forward that carries "count" fails here,
  // because only "tokens" was added for it.
  for (const auto& [key, value] : request) {
    if (!allowed.contains(key)) return false;
  }
  return true;
}

}  // namespace residentclient
