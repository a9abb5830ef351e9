#include "weightcache/cache.h"

#include <algorithm>
#include <tuple>

#include "core/hex.h"
#include "core/random.h"
#include "core/sha256.h"
#include "platform/paths.h"

namespace weightcache {
namespace {

constexpr const char* lockName = "cache.lock";
// A store hashes and writes in steps of this size, looking between them whether the cache is closing.
constexpr std::size_t kStoreStep = std::size_t{8} << 20;

// Must match the names store builds; a name this misses would stay behind after an interrupted
// write, since prune skips it too.
bool temporaryName(std::string_view name) { return name.starts_with("public-") && name.ends_with(".tmp"); }

// One cache file while pruning.
struct CacheFile {
  std::string name;
  int64_t size = 0;
  std::chrono::system_clock::time_point time;
};

}  // namespace

const core::Error& invalidCacheLimit() {
  static const core::Error err("cache limit must be 0–1024 GiB");
  return err;
}

const core::Error& notRealDirectory() {
  static const core::Error err("cache must be a real directory");
  return err;
}

const core::Error& cacheUnavailable() {
  static const core::Error err("cache is unavailable or in use by another provider");
  return err;
}

Cache::Cache(std::filesystem::path path, int64_t limit, TensorIndex entries, FreeSpaceReader freeSpace)
    : path_(std::move(path)),
      entries_(std::move(entries)),
      limit_(limit),
      freeSpace_(std::move(freeSpace)),
      stores_([this](const Entry& entry, std::string_view data, const std::atomic<bool>& stop) {
        return storeUnless(entry, data, stop);
      }) {
  stats_.Enabled = true;
  stats_.LimitBytes = limit;
}

Cache::~Cache() { (void)close(); }

core::Result<std::unique_ptr<Cache>> Cache::open(const std::filesystem::path& path, int64_t limit,
                                                 const std::vector<Model>& models, FreeSpaceReader freeSpace) {
  if (static_cast<uint64_t>(limit) > static_cast<uint64_t>(maxCacheLimit)) return core::fail(invalidCacheLimit());
  if (limit == 0) return nullptr;
  auto entries = indexCatalog(Catalog{models});
  if (!entries) return core::fail(entries.error());

  if (auto made = platform::createPrivateDirs(path); !made) return core::fail(made.error());
  auto info = platform::statNoFollow(path);
  if (!info) return core::fail(info.error());
  if (info->type != platform::FileType::directory) return core::fail(notRealDirectory());
  auto root = platform::ConfinedDir::open(path);
  if (!root) return core::fail(root.error());
  // The handle must be the directory just checked, not something put in its place meanwhile.
  auto opened = root->info();
  if (!opened) return core::fail(opened.error());
  if (opened->identity != info->identity) return core::fail(notRealDirectory());

  std::unique_ptr<Cache> cache(new Cache(path, limit, std::move(*entries), std::move(freeSpace)));
  cache->root_ = std::move(*root);
  auto lockFile = cache->root_.openOrCreate(lockName, platform::kPrivateFile);
  if (!lockFile || !platform::lockExclusive(lockFile->get())) return core::fail(cacheUnavailable());
  cache->lock_ = std::move(*lockFile);

  auto names = cache->root_.list();
  if (!names) return core::fail(names.error());
  core::MutexLock lock(cache->storeMu_);
  for (const auto& name : *names) {
    if (!temporaryName(name)) continue;
    auto st = cache->root_.stat(name);
    if (st && st->type == platform::FileType::regular) (void)cache->root_.remove(name);
  }
  cache->prune(0);
  return cache;
}

core::Result<void> Cache::close() {
  stores_.close();
  // The order every store takes them in: storeMu_, then mu_.
  core::MutexLock storing(storeMu_);
  core::MutexLock lock(mu_);
  root_.close();
  return platform::closeFile(lock_);
}

Stats Cache::snapshot() const {
  core::MutexLock lock(mu_);
  Stats s = stats_;
  s.SkippedStores = stores_.skipped();
  return s;
}

Stats snapshot(const Cache* cache) { return cache != nullptr ? cache->snapshot() : Stats{}; }

core::Result<void> closeCache(Cache* cache) { return cache != nullptr ? cache->close() : core::Result<void>{}; }

bool Cache::prune(int64_t need) {
  auto names = root_.list();
  if (!names) return false;
  std::vector<CacheFile> items;
  int64_t stored = 0;
  for (const auto& name : *names) {
    if (!core::isHex64(name)) continue;
    auto st = root_.stat(name);
    if (!st || st->type != platform::FileType::regular) continue;
    items.push_back({name, st->size, st->modified});
    stored += st->size;
  }
  // Oldest first; names (unique in the folder) order equal times, so the order never depends on the listing.
  // (Not std::stable_sort: with libstdc++ 12 it uses a helper that clang 19 reports as deprecated.)
  std::sort(items.begin(), items.end(),
            [](const CacheFile& a, const CacheFile& b) { return std::tie(a.time, a.name) < std::tie(b.time, b.name); });

  auto free = freeSpace_(path_);
  if (!free) return false;
  auto fits = [&] {
    return limit_ >= need + stored && *free >= static_cast<uint64_t>(need) + freeSpaceReserve;
  };
  for (const auto& it : items) {
    if (fits()) break;
    if (!root_.remove(it.name)) continue;
    free = freeSpace_(path_);
    if (!free) return false;
    stored -= it.size;
  }
  bool fit = fits();
  core::MutexLock lock(mu_);
  stats_.StoredBytes = stored;
  return fit;
}

std::optional<std::string> Cache::lookup(const Entry& entry) {
  // A tensor announced again while its earlier copy is still on the way to the disk is taken from there:
  // otherwise the client would send it once more.
  stores_.awaitEntry(entry);
  core::MutexLock lock(mu_);
  auto miss = [&]() REQUIRES(mu_) {
    ++stats_.Misses;
    return std::nullopt;
  };
  auto st = root_.stat(entry.SHA256);
  if (!st || st->type != platform::FileType::regular || st->size != entry.Size) return miss();
  auto file = root_.openRead(entry.SHA256);
  if (!file) return miss();
  std::string data;
  bool read = false;
  data.resize_and_overwrite(static_cast<std::size_t>(entry.Size), [&](char* p, std::size_t n) {
    read = static_cast<bool>(platform::readFull(file->get(), std::span<char>(p, n)));
    return read ? n : 0;
  });
  if (!read) return miss();
  if (core::sha256Hex(data) != entry.SHA256) {
    // A store renames into place under storeMu_ alone, so the name may already hold a good copy that
    // arrived since the damaged one was opened: only the file that was read goes. storeMu_ comes first
    // in the locks' order, hence the release.
    auto opened = platform::statHandle(file->get());
    lock.unlock();
    core::MutexLock storing(storeMu_);
    lock.lock();
    auto now = root_.stat(entry.SHA256);
    if (opened && now && opened->identity == now->identity) (void)root_.remove(entry.SHA256);
    ++stats_.Misses;
    return std::nullopt;
  }
  // The modification time orders eviction: a tensor just used becomes the newest.
  (void)root_.touch(entry.SHA256);
  return data;
}

void Cache::hit(uint64_t bytes) {
  core::MutexLock lock(mu_);
  ++stats_.Hits;
  stats_.AvoidedBytes += bytes;
}

std::optional<StoreQueue::Held> Cache::reserveStore(const core::Context& ctx, const Entry& entry) {
  return stores_.reserve(ctx, entry);
}

void Cache::storeLater(StoreQueue::Held held) { stores_.submit(std::move(held)); }

void Cache::settleStores() { stores_.settle(); }

void Cache::store(const Entry& entry, std::string_view data) {
  const std::atomic<bool> never{false};
  (void)storeUnless(entry, data, never);
}

bool Cache::storeUnless(const Entry& entry, std::string_view data, const std::atomic<bool>& stop) {
  // Hashing a tensor of up to 256 MiB takes a while; lookups and snapshots need not wait for it, and a
  // closing cache need not either: it is hashed in steps that each look at `stop`.
  if (static_cast<int64_t>(data.size()) != entry.Size) return true;
  core::Sha256 hash;
  for (std::size_t at = 0; at < data.size(); at += kStoreStep) {
    if (stop) return false;
    hash.update(data.substr(at, kStoreStep));
  }
  if (hash.hexDigest() != entry.SHA256) return true;

  core::MutexLock storing(storeMu_);
  auto failed = [&] {
    core::MutexLock lock(mu_);
    ++stats_.WriteFailures;
    return true;
  };
  if (stop) return false;
  (void)root_.remove(entry.SHA256);
  if (!prune(entry.Size)) return failed();
  if (stop) return false;
  auto random = core::randomBytes(16);
  if (!random) return failed();
  const std::string temp = "public-" + core::hex(*random) + ".tmp";
  auto created = root_.createExclusive(temp, platform::kPrivateFile);
  if (!created) return failed();
  platform::UniqueFd file = std::move(*created);

  // The writer has the disk start on each stretch as it goes, so the flush waits for the last one only.
  platform::StreamingWriter writer(file.get(), 0);
  bool stopped = false, written = true;
  for (std::size_t at = 0; at < data.size() && written; at += kStoreStep) {
    if (stop) {
      stopped = true;
      break;
    }
    written = writer.write(data.substr(at, kStoreStep)) == 0;
  }
  if (written && !stopped) written = static_cast<bool>(platform::syncFile(file.get()));
  bool closed = static_cast<bool>(platform::closeFile(file));
  written = written && closed;

  if (written && !stopped) written = static_cast<bool>(root_.rename(temp, entry.SHA256));
  core::MutexLock lock(mu_);
  if (stopped) {
    // Nothing counts here: the tensor was neither stored nor refused, the cache is closing.
  } else if (written) {
    stats_.WrittenBytes += data.size();
    stats_.StoredBytes += static_cast<int64_t>(data.size());
  } else {
    ++stats_.WriteFailures;
  }
  (void)root_.remove(temp);
  return !stopped;
}

}  // namespace weightcache
