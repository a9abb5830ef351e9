/*
 * Keeps the newest bytes of a stream within a fixed limit and turns them into printable text on
 * demand.
 */
#include "residentclient/diagnostic_tail.h"

#include "core/utf8.h"

namespace residentclient {

void DiagnosticTail::Write(std::string_view piece) {
  std::lock_guard lock(mu_);
  if (piece.size() >= kLimit) {
    data_.assign(piece.substr(piece.size() - kLimit));
    return;
  }
  // Cannot wrap, as the piece is shorter than the limit here: with 8,190 bytes held and 5
  // arriving, 3 go and 8,192 remain.
  if (data_.size() + piece.size() > kLimit) data_.erase(0, data_.size() - (kLimit - piece.size()));
  data_.append(piece);
}

std::string DiagnosticTail::printable() const {
  std::string raw;
  {
    // Only the copy is made under the lock, so a writer never waits for the filtering.
    std::lock_guard lock(mu_);
    raw = data_;
  }
  std::string out;
  out.reserve(raw.size());
  bool inInvalidRun = false;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = core::utf8SequenceLength(raw, i);
    if (n == 0) {
      if (!inInvalidRun) out.push_back('?');
      inInvalidRun = true;
      ++i;
      continue;
    }
    inInvalidRun = false;
    auto c = static_cast<unsigned char>(raw[i]);
    bool control = n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F);
    if (!control) out.append(raw, i, n);
    i += n;
  }
  return out;
}

}  // namespace residentclient
