/*
 * Hashes a stream on a worker thread through a ring of blocks. update() fills the block just past
 * the queue, submit() queues it once full, and run() hashes from the head. hexDigest() and reset()
 * drain the ring first, because only then may the caller touch the hash.
 */
#include "core/background_sha256.h"

#include <algorithm>
#include <cstring>

namespace core {

BackgroundSha256::BackgroundSha256() : worker_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return queued_ > 0 || stopping_; });
    // Stopping wins over queued blocks: those still waiting are dropped unhashed.
    if (stopping_) return;
    Block& block = blocks_[head_];
    lock.unlock();
    hash_.update(std::string_view(block.bytes.get(), block.size));
    // Emptied before it leaves the queue, so the producer finds it ready to fill from the start.
    block.size = 0;
    lock.lock();
    head_ = (head_ + 1) % kBlocks;
    --queued_;
    cv_.notify_all();
  }
}

void BackgroundSha256::submit(std::unique_lock<std::mutex>& lock) {
  ++queued_;
  cv_.notify_all();
  // The next block to fill must have been hashed already.
  cv_.wait(lock, [&] { return queued_ < kBlocks; });
}

void BackgroundSha256::waitIdle(std::unique_lock<std::mutex>& lock) {
  // A partly filled block must be queued too: with head_ 3 and queued_ 2 it is block 1.
  if (blocks_[(head_ + queued_) % kBlocks].size > 0) submit(lock);
  cv_.wait(lock, [&] { return queued_ == 0; });
}

void BackgroundSha256::update(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    Block& block = blocks_[(head_ + queued_) % kBlocks];
    std::size_t n = std::min(data.size(), kBlockSize - block.size);
    // The block being filled is the caller's alone: copying needs no lock.
    lock.unlock();
    std::memcpy(block.bytes.get() + block.size, data.data(), n);
    block.size += n;
    data.remove_prefix(n);
    lock.lock();
    if (block.size == kBlockSize) submit(lock);
  }
}

std::string BackgroundSha256::hexDigest() {
  std::unique_lock lock(mu_);
  waitIdle(lock);
  return hash_.hexDigest();
}

void BackgroundSha256::reset() {
  std::unique_lock lock(mu_);
  waitIdle(lock);
  hash_.reset();
}

}  // namespace core
