// A server-sent event stream as it arrives from a model server, cut into pieces at any points:
// the events read must not depend on where the pieces were cut.
#include "chat/event_stream.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view seed = in.until('\0');
  const std::string_view stream = in.rest();

  std::vector<std::string> whole;
  chat::EventStreamReader one;
  one.feed(stream, whole);
  one.finish(whole);
  TAVIO_FUZZ_CHECK(one.pending() == 0);

  std::vector<std::string> cut;
  chat::EventStreamReader many;
  for (std::string_view piece : fuzz::pieces(stream, seed)) many.feed(piece, cut);
  many.finish(cut);
  TAVIO_FUZZ_CHECK(cut == whole);
  return 0;
}
