// A WebSocket text frame from the UI, read as a client message: the nesting scan, the JSON parse
// and the variant of the messages. Every frame gives a message or the text of an error.
#include "protocol/client_messages.hpp"
#include "support.hpp"

using namespace tavio::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const ParsedFrame parsed = parse_client_message(frame);
  if (const auto* error = std::get_if<ParseError>(&parsed)) TAVIO_FUZZ_CHECK(!error->message.empty());
  // A frame the scan lets through at one limit is let through at every higher one.
  if (nesting_within(frame, 4)) TAVIO_FUZZ_CHECK(nesting_within(frame, MAX_NESTING));
  return 0;
}
