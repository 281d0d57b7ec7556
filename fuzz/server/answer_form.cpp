// The upstream's answer to a streamed request as the gateway reads it while it arrives: its
// status, its content type and its body in pieces of any size, then the transfer's end, whole or
// broken off. The form it is given and the bytes that come of it must not depend on where the
// pieces were cut; a whole answer keeps its body byte for byte, and an event stream is relayed as
// the relay reads the whole body.
#include <array>

#include "relay.hpp"
#include "support.hpp"

using namespace tavio;
using namespace tavio::service;

namespace {

constexpr std::array<int, 6> STATUSES{200, 201, 299, 300, 429, 502};
constexpr std::array<std::string_view, 7> TYPES{
    "", "text/event-stream", "Text/Event-Stream; charset=utf-8", "application/json",
    "application/JSON; charset=utf-8", "text/plain", "application/x-ndjson; event-stream"};

struct Read {
  StreamedAnswer::Form form;
  std::string out;
  std::string whole;
};

template <typename Pieces>
Read read(int status, std::string_view type, bool ok, const Pieces& pieces) {
  StreamedAnswer answer("client-model");
  Read r;
  for (std::string_view piece : pieces) {
    answer.take(status, type, piece);
    // Relayed bytes leave as they come; a whole answer leaves nothing until the end.
    if (answer.form() != StreamedAnswer::Form::events) TAVIO_FUZZ_CHECK(answer.pending() == 0);
    r.out += answer.take_pending();
  }
  answer.end(ok, status, type);
  TAVIO_FUZZ_CHECK(answer.form() != StreamedAnswer::Form::unknown);
  r.form = answer.form();
  r.out += answer.take_pending();
  r.whole = answer.take_whole();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const unsigned choice = in.byte();
  const int status = STATUSES[choice % STATUSES.size()];
  const std::string_view type = TYPES[(choice / STATUSES.size()) % TYPES.size()];
  const bool ok = (in.byte() & 1) == 0;
  const std::string_view seed = in.until('\0');
  const std::string_view body = in.rest();

  const Read once = read(status, type, ok, std::array<std::string_view, 1>{body});
  const Read cut = read(status, type, ok, fuzz::pieces(body, seed));
  TAVIO_FUZZ_CHECK(cut.form == once.form && cut.out == once.out && cut.whole == once.whole);

  if (once.form == StreamedAnswer::Form::whole) {
    TAVIO_FUZZ_CHECK(once.whole == body && once.out.empty());
  } else {
    EventRelay relay("client-model");
    TAVIO_FUZZ_CHECK(once.out == relay.feed(body) + (ok ? relay.finish() : std::string()) && once.whole.empty());
  }
  // An error status is never relayed as a stream, nor a JSON answer; an event stream with a
  // success status always is.
  if (status >= 300) TAVIO_FUZZ_CHECK(once.form == StreamedAnswer::Form::whole);
  const bool json_type = type.find("json") != std::string_view::npos || type.find("JSON") != std::string_view::npos;
  if (json_type && !body.empty()) TAVIO_FUZZ_CHECK(once.form == StreamedAnswer::Form::whole);
  if (type.find("vent-stream") != std::string_view::npos && !json_type && status < 300 && (ok || !body.empty())) {
    TAVIO_FUZZ_CHECK(once.form == StreamedAnswer::Form::events);
  }
  return 0;
}
