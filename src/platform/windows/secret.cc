#include "platform/secret.h"

#include "platform/windows/win.h"
// After the Windows headers, which it needs.
#include <wincrypt.h>

namespace platform {

namespace {

// The output blob is the system's allocation: wiped and freed here whatever happens.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

}  // namespace

core::Result<std::string> transformSecret(std::string_view data, secretTransform how) {
  if (data.empty() || data.size() > kSecretDataLimit) return core::fail("Invalid protected data size");
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  LocalBlob out;
  // No description, no extra entropy, no prompt, never a user interface; without the local-machine flag
  // the result is bound to the current Windows account.
  BOOL ok = how == secretTransform::protect
                ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)
                : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob);
  if (!ok) {
    return core::fail(how == secretTransform::protect ? "CryptProtectData failed"
                                                      : "the data was not protected for this Windows account");
  }
  if (out.blob.cbData == 0 || out.blob.cbData > kSecretDataLimit) return core::fail("Invalid protected data result");
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace platform
