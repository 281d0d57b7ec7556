// The subagent's streamed answer of the Messages form: an event stream cut into pieces, its
// events put together into one answer.
#include "chat/event_stream.hpp"
#include "subagent/anthropic_stream.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view seed = in.until('\0');
  chat::EventStreamReader reader;
  subagent::AnthropicStreamAssembler assembler;
  std::vector<std::string> events;
  for (std::string_view piece : fuzz::pieces(in.rest(), seed)) {
    events.clear();
    reader.feed(piece, events);
    for (const std::string& event : events) {
      assembler.event(event);
      assembler.take_text();
    }
  }
  events.clear();
  reader.finish(events);
  for (const std::string& event : events) assembler.event(event);
  assembler.result(200, "", "requested-model");
  assembler.result(0, "connection reset", "requested-model");
  return 0;
}
