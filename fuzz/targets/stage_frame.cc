// Stage frames as they arrive from the coordinator (one WebSocket message, the "welcome" included) and
// from the stage runtime's pipe (a byte stream). A frame that decodes must encode and decode again to
// the same header (but for the length it writes itself) and payload, and both readings of the same bytes must agree.
#include <cstdlib>
#include <string>

#include "residentclient/frame.h"
#include "platform/byte_stream.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace residentclient;
  std::string_view input = fuzzsupport::text(data, size);

  auto message = decodeFrame(std::string(input));
  platform::MemoryReader in(input);
  auto streamed = readFrame(in);
  // One whole frame reads the same either way; the stream also accepts one followed by more bytes.
  if (message && (!streamed || !(streamed->Header == message->Header) || !(streamed->Payload == message->Payload))) {
    std::abort();
  }
  if (!message) return 0;

  auto wire = encodeFrame(message->Header, message->Payload);
  if (!wire) return 0;  // a header that decodes but cannot be written (text that is not UTF-8, say)
  auto again = decodeFrame(*wire);
  // Encoding writes "payloadBytes" as the payload's length in its plain spelling (a peer's -0 comes back
  // as 0); every other value comes back exactly as received.
  Header expected = message->Header;
  expected.insert_or_assign("payloadBytes", Value(message->Payload.view().size()));
  if (!again || !(again->Header == expected) || !(again->Payload == message->Payload)) std::abort();
  return 0;
}
