// The coordinator's answer to "register".
#include "provider/coordinator/registration.h"
#include "support/fuzz_input.h"

// A fresh reply for each input, so no field decoded earlier carries over into this run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  provider::RegistrationReply reply;
  (void)provider::decodeRegistrationReply(fuzzsupport::text(data, size), reply);
  return 0;
}
