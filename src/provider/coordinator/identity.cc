#include "provider/coordinator/identity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/json_writer.h"
#include "core/path_text.h"
#include "platform/account.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/secret.h"
#include "platform/system_error.h"
#include "provider/coordinator/json_members.h"
#include "provider/coordinator/token.h"

namespace provider {

namespace {

constexpr const char* kEnterAddress =
    "Enter your public TESY payout address (0x followed by 40 hexadecimal characters).";
constexpr const char* kOtherAddress =
    "This PC is registered to the saved payout address. Restore that address to continue.";
const std::string kCannotProtect =
    std::string(platform::kSecretKeeper) + " could not protect the provider identity. Registration was not sent.";
constexpr const char* kCannotSave = "Could not save the provider identity. Registration was not sent.";
const std::string kCannotUnlock =
    std::string("Cannot unlock this provider identity. Use the same ") + platform::kAccountName + " that registered it.";
constexpr const char* kInvalidIdentity = "Saved provider identity is invalid. Keep the file for recovery.";

// How often a lost creation race is followed by a reload. A file that exists for the exclusive
// creation but not for the load (a dangling link) would otherwise send the two round and round.
constexpr int kCreationRounds = 3;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), lower);
  return s;
}

std::string errnoText(const std::string& what, const std::filesystem::path& path, const core::Error& err) {
  return what + " " + core::utf8Of(path) + ": " + platform::systemCode(err).message();
}

// The whole file, but never more than one byte past what can be unlocked: a longer file fails anyway.
core::Result<std::string> readBounded(platform::NativeHandle fd, const std::filesystem::path& path) {
  std::string data;
  char buf[4096];
  while (data.size() <= platform::kSecretDataLimit) {
    auto n = platform::readSome(fd, buf);
    if (!n) return core::fail(errnoText("read", path, n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

std::optional<Identity> decodeIdentity(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  Identity id;
  id.version = 0;
  const MemberRule table[] = {
      {"version", intMember(id.version)},
      {"token", stringMember(id.token)},
      {"payout", stringMember(id.payout)},
  };
  if (!decodeObjectMembers(json, table, "")) return std::nullopt;
  if (id.version != 1 || !core::isHex64(id.token) || !validPayout(id.payout)) {
    return std::nullopt;
  }
  return id;
}

std::string encodeIdentity(const Identity& id) {
  core::JsonWriter w;
  w.beginObject();
  w.key("version").number(id.version);
  w.key("token").string(id.token);
  w.key("payout").string(id.payout);
  w.endObject();
  return w.take();
}

// Writes, flushes and closes; a file that did not get all of it is removed, so that the next start does
// not find a damaged identity that it must refuse to replace.
core::Result<void> saveNew(platform::UniqueFd fd, const std::filesystem::path& path, const std::string& data) {
  bool ok = platform::writeAll(fd.get(), data).has_value();
  ok = ok && platform::syncFile(fd.get()).has_value();
  ok = platform::closeFile(fd).has_value() && ok;
  if (ok) return {};
  (void)platform::removeFile(path);
  return core::fail(kCannotSave);
}

}  // namespace

bool validPayout(const std::string& address) {
  // "0x" and 40 hexadecimal digits in either case, as the payout pattern of an EVM address.
  if (address.size() != 42 || !address.starts_with("0x")) return false;
  if (!std::all_of(address.begin() + 2, address.end(), core::isHexDigit)) return false;
  return std::any_of(address.begin() + 2, address.end(), [](char c) { return c != '0'; });
}

bool sameAddress(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

core::Result<std::optional<Identity>> loadIdentity(const std::filesystem::path& dir) {
  auto path = dir / kIdentityFile;
  // Never waiting: a FIFO or a device in the file's place would otherwise hold the start up before the
  // panel exists.
  auto fd = platform::openRegularFile(path);
  if (!fd) {
    if (platform::systemCode(fd.error()) == std::errc::no_such_file_or_directory) return std::optional<Identity>();
    if (fd.error().is(platform::notRegularFile())) {
      return core::fail(core::Error("The saved provider identity " + core::utf8Of(path) +
                                        " is not a regular file. Put the identity file back, or remove what is in its place.",
                                    fd.error()));
    }
    return core::fail(fd.error());
  }
  auto data = readBounded(fd->get(), path);
  if (!data) return core::fail(data.error());
  auto plain = platform::transformSecret(*data, platform::secretTransform::unprotect);
  if (!plain) {
    // A key the user must attend to says so; any other failure is another account's (or a lost) key.
    if (plain.error().is(platform::secretKeyUnusable())) return core::fail(plain.error());
    return core::fail(kCannotUnlock);
  }
  auto id = decodeIdentity(*plain);
  if (!id) return core::fail(kInvalidIdentity);
  return id;
}

core::Result<Identity> ensureIdentity(const std::filesystem::path& dir, const std::string& payout) {
  return ensureIdentity(dir, payout, {});
}

core::Result<Identity> ensureIdentity(const std::filesystem::path& dir, const std::string& payout,
                                      const std::function<void()>& beforeCreate) {
  auto path = dir / kIdentityFile;
  for (int round = 1;; ++round) {
    auto saved = loadIdentity(dir);
    if (!saved) return core::fail(saved.error());
    if (*saved) {
      if (payout.empty() || sameAddress(payout, (*saved)->payout)) return **saved;
      return core::fail(kOtherAddress);
    }
    if (!validPayout(payout)) return core::fail(kEnterAddress);

    Identity fresh;
    fresh.token = randomToken();
    fresh.payout = lowercase(payout);
    auto sealed = platform::transformSecret(encodeIdentity(fresh), platform::secretTransform::protect);
    if (!sealed) {
      if (sealed.error().is(platform::secretKeyUnusable())) return core::fail(sealed.error());
      return core::fail(kCannotProtect);
    }

    if (beforeCreate) beforeCreate();
    auto fd = platform::openFile(path, {.access = platform::OpenOptions::Access::write,
                                        .create = platform::OpenOptions::Create::exclusive});
    if (!fd) {
      // Another start saved its identity first: the identity on disk wins.
      if (platform::alreadyExists(fd.error()) && round < kCreationRounds) continue;
      return core::fail(fd.error());
    }
    if (auto written = saveNew(std::move(*fd), path, *sealed); !written) return core::fail(written.error());
    return fresh;
  }
}

}  // namespace provider
