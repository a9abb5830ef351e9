#include "platform/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/random.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace platform {

namespace {

constexpr const char* kKeyFile = "identity.key";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The protected form: format byte, nonce, ciphertext, tag. The format byte is also authenticated, so a
// later format cannot be mistaken for this one.
constexpr uint8_t kFormat = 1;
// 1 + 12 + 16 = 29 bytes, so 5 bytes of data become 34.
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

// The key in memory, wiped when it goes.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};
  Key() = default;
  // Without copies there is one buffer to wipe.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads errno itself, so it belongs directly after the call that failed.
std::string errnoText(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

core::Result<void> writeAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as a failure, as retrying it could loop forever.
    if (n <= 0) return core::fail(std::string("write: ") + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Group and other permission bits: any of them opens a file or folder to other accounts.
constexpr std::filesystem::perms kOthersBits = std::filesystem::perms::group_all | std::filesystem::perms::others_all;

core::Error unusable(const std::string& sentence) { return core::Error(sentence, secretKeyUnusable()); }

// The key's folder must be the user's alone: whoever may list or write it may swap or read the key.
core::Result<void> checkKeyDir(const std::filesystem::path& dir) {
  auto info = statPath(dir);
  if (!info) {
    if (notFound(info.error())) return {};  // made private when the key is created
    return core::fail(info.error());
  }
  if ((info->perms & kOthersBits) != std::filesystem::perms::none) {
    return core::fail(unusable("The identity key folder " + dir.string() +
                               " is open to other accounts. Make it private to you (chmod 700 " + dir.string() +
                               ") and start again."));
  }
  return {};
}

// Reads the key file; nothing when it does not exist. Anything but a private regular file of the key's
// size is refused, at once: a FIFO in its place must not hold the start up, and a key that other accounts
// can read may already have been copied, which only the user can judge (changing its mode here would hide
// that). The same rule as ssh's for private keys.
core::Result<bool> readKey(const std::filesystem::path& path, Key& key) {
  auto fd = openRegularFile(path);
  if (!fd) {
    if (notFound(fd.error())) return false;
    if (fd.error().is(notRegularFile())) {
      return core::fail(unusable("The identity key " + path.string() +
                                 " is not a regular file. Put the key file back, or remove what is in its place."));
    }
    return core::fail(fd.error());
  }
  auto info = statHandle(fd->get());
  if (!info) return core::fail(info.error());
  if ((info->perms & kOthersBits) != std::filesystem::perms::none) {
    return core::fail(unusable("The identity key " + path.string() +
                               " can be read by other accounts. Make it private to you (chmod 600 " + path.string() +
                               ") and start again."));
  }
  if (info->size != static_cast<int64_t>(kKeySize)) {
    return core::fail("the identity key file " + path.string() + " is damaged");
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd->get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail("the identity key file " + path.string() + " is damaged");
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the key in a private temporary file and links it into place, which fails if the key exists: so
// the key appears whole or not at all, and when two processes race, both end up with the winner's.
core::Result<void> createKey(const std::filesystem::path& dir, const std::filesystem::path& path) {
  if (auto made = createPrivateDirs(dir); !made) return made;
  auto random = core::randomBytes(kKeySize);
  if (!random) return core::fail(random.error());
  Key fresh;
  std::memcpy(fresh.bytes.data(), random->data(), kKeySize);
  // The key now lives in `fresh`, whose destructor wipes it; this clears the other copy.
  OPENSSL_cleanse(random->data(), random->size());

  // The temporary file shares the key's folder because a hard link cannot cross file systems.
  // mkostemp replaces the X's in place, so `temp` then holds the real name for link and unlink.
  std::string temp = (dir / (std::string(kKeyFile) + ".XXXXXX")).string();
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return core::fail(errnoText("create", temp));
  auto written = writeAll(fd.get(), fresh.bytes.data(), kKeySize);
  // Each step runs only if those before it succeeded, while the unlink at the end runs either way.
  // Syncing before linking puts the contents on disk before the final name can point to them.
  if (written && fsync(fd.get()) != 0) written = core::fail(errnoText("sync", temp));
  // release() gives up ownership first, so the descriptor is not closed a second time by its
  // owner.
  if (written && ::close(fd.release()) != 0) written = core::fail(errnoText("close", temp));
  // EEXIST counts as success: another process has put its key in place, and loadKey reads that
  // one.
  if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = core::fail(errnoText("link", path));
  }
  ::unlink(temp.c_str());
  return written;
}

core::Result<void> loadKey(bool create, Key& key) {
  auto dir = secretKeyDir();
  if (!dir) return core::fail(dir.error());
  auto path = *dir / kKeyFile;
  if (auto dirChecked = checkKeyDir(*dir); !dirChecked) return dirChecked;
  auto found = readKey(path, key);
  if (!found) return core::fail(found.error());
  if (*found) return {};
  if (!create) return core::fail("no identity key for this user");
  if (auto made = createKey(*dir, path); !made) return made;
  found = readKey(path, key);
  if (!found) return core::fail(found.error());
  if (!*found) return core::fail("the identity key file " + path.string() + " disappeared");
  return {};
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* bytesOf(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// For 5 bytes of data the result holds the format at 0, the nonce at 1 to 12, the ciphertext at 13
// to 17 and the tag at 18 to 33.
core::Result<std::string> seal(const Key& key, std::string_view plain) {
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
  auto nonce = core::randomBytes(kNonceSize);
  if (!nonce) return core::fail(nonce.error());
  std::string out(kOverhead + plain.size(), '\0');
  out[0] = static_cast<char>(kFormat);
  std::memcpy(out.data() + 1, nonce->data(), kNonceSize);
  uint8_t* cipherText = bytesOf(out) + 1 + kNonceSize;

  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: key and nonce, then the format byte with a null output, which authenticates
  // it without encrypting it, then the data. The tag can be fetched only after the final call.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), bytesOf(*nonce)) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, bytesOf(out), 1) == 1 &&
            EVP_EncryptUpdate(c.get(), cipherText, &len, bytesOf(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), cipherText + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipherText + plain.size()) == 1;
  if (!ok) return core::fail("encryption failed");
  return out;
}

core::Result<std::string> unseal(const Key& key, std::string_view sealed) {
  const auto refused = [] { return core::fail("the data was not protected under this user's key"); };
  // Exactly 29 bytes would mean empty data, which transformSecret does not seal. The check also
  // keeps the offsets below inside the input.
  if (sealed.size() <= kOverhead || static_cast<uint8_t>(sealed[0]) != kFormat) return refused();
  std::size_t plainSize = sealed.size() - kOverhead;
  const uint8_t* nonce = bytesOf(sealed) + 1;
  const uint8_t* cipherText = nonce + kNonceSize;
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), cipherText + plainSize, kTagSize);
  std::string plain(plainSize, '\0');

  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors seal, with the stored tag set before the final call, which compares it. Until that
  // succeeds, `plain` holds unverified bytes.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, bytesOf(sealed), 1) == 1 &&
            EVP_DecryptUpdate(c.get(), bytesOf(plain), &len, cipherText, static_cast<int>(plainSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), bytesOf(plain) + len, &len) == 1;
  if (!ok) {
    // What was decrypted failed authentication, so none of it is left behind.
    OPENSSL_cleanse(plain.data(), plain.size());
    return refused();
  }
  return plain;
}

}  // namespace

// A relative $XDG_CONFIG_HOME is ignored in favour of $HOME, so the key's place does not depend on
// the current folder through that variable.
core::Result<std::filesystem::path> secretKeyDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "tessaryn";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return core::fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return std::filesystem::path(home) / ".config" / "tessaryn";
}

core::Result<std::string> transformSecret(std::string_view data, secretTransform how) {
  if (data.empty() || data.size() > kSecretDataLimit) return core::fail("Invalid protected data size");
  Key key;
  if (auto loaded = loadKey(how == secretTransform::protect, key); !loaded) return core::fail(loaded.error());
  auto out = how == secretTransform::protect ? seal(key, data) : unseal(key, data);
  if (!out) return out;
  // Sealing adds 29 bytes, so input of kSecretDataLimit - 28 passes the first check and fails
  // here, one byte over.
  if (out->empty() || out->size() > kSecretDataLimit) {
    OPENSSL_cleanse(out->data(), out->size());
    return core::fail("Invalid protected data result");
  }
  return out;
}

}  // namespace platform
