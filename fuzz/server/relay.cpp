// The upstream's answer as the gateway relays it to a client that asked for a stream: an event
// stream in pieces of any size, relayed event by event with the model renamed, and a whole chat
// completion turned into events. The client's bytes must not depend on where the pieces were cut,
// and every event relayed reads back as the same event.
#include "chat/event_stream.hpp"
#include "relay.hpp"
#include "support.hpp"

using namespace tavio;
using namespace tavio::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view seed = in.until('\0');
  const std::string_view upstream = in.rest();

  EventRelay whole("client-model");
  const std::string once = whole.feed(upstream) + whole.finish();
  EventRelay cut("client-model");
  std::string pieces;
  for (std::string_view piece : fuzz::pieces(upstream, seed)) pieces += cut.feed(piece);
  pieces += cut.finish();
  TAVIO_FUZZ_CHECK(pieces == once);
  TAVIO_FUZZ_CHECK(cut.done() == whole.done() && cut.events() == whole.events());

  // What the client reads is an event stream of as many events.
  chat::EventStreamReader reader;
  std::vector<std::string> events;
  reader.feed(once, events);
  reader.finish(events);
  TAVIO_FUZZ_CHECK(events.size() == whole.events());

  with_model(upstream, "client-model");
  if (const auto stream = completion_as_events(upstream, "client-model", (seed.size() & 1) != 0)) {
    events.clear();
    chat::EventStreamReader again;
    again.feed(*stream, events);
    again.finish(events);
    TAVIO_FUZZ_CHECK(!events.empty() && events.back() == "[DONE]");
  }
  return 0;
}
