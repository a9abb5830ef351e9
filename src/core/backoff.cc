#include "core/backoff.h"

#include <algorithm>

namespace core {

Backoff::Backoff(std::vector<Delay> schedule) : schedule_(std::move(schedule)) {
  if (schedule_.empty()) schedule_.push_back(Delay::zero());
}

Backoff Backoff::doubling(Delay first, Delay cap) {
  std::vector<Delay> schedule;
  // A non-positive first step would never grow; it stands for itself, then the cap.
  for (Delay d = first; d > Delay::zero() && d < cap; d *= 2) schedule.push_back(d);
  schedule.push_back(std::max(cap, first));
  return Backoff(std::move(schedule));
}

Backoff::Delay Backoff::next() {
  Delay d = schedule_[std::min(attempts_, schedule_.size() - 1)];
  ++attempts_;
  return d;
}

}  // namespace core
