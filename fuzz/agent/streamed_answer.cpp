// A streamed model answer as the agent reads it: the body in pieces (an event stream, or one
// JSON object from a server that ignored the request), the chunks put together, tool-call
// fragments included, and the answer made of them. Whatever comes, a ChatResult comes out.
#include "chat/streamed_answer.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const unsigned flags = in.byte();
  const std::string_view seed = in.until('\0');

  http::HttpResponse head;
  head.status = (flags & 1) ? 200 : 400 + (flags >> 4);
  switch ((flags >> 1) & 3) {
    case 0: head.headers.emplace_back("Content-Type", "text/event-stream"); break;
    case 1: head.headers.emplace_back("content-type", "application/json"); break;
    case 2: head.headers.emplace_back("Content-Type", "text/plain"); break;
    default: break;
  }

  chat::StreamedBody body;
  chat::ChatStreamAssembler assembler;
  std::string streamed;
  const auto take = [&] {
    for (const std::string& event : body.events()) {
      assembler.event(event);
      streamed += assembler.take_content();
      assembler.take_reasoning();
    }
  };
  for (std::string_view piece : fuzz::pieces(in.rest(), seed)) {
    body.feed(head, piece);
    if (body.is_stream()) take();
  }
  body.finish();
  if (body.is_stream()) {
    take();
    TAVIO_FUZZ_CHECK(streamed == assembler.content());
    const chat::ChatResult result = assembler.result(head.status, (flags & 8) ? "connection reset" : "");
    if (result.ok()) {
      for (const chat::ToolCall& call : result.answer().tool_calls) TAVIO_FUZZ_CHECK(!call.id.empty());
    }
  } else {
    const chat::ChatResult result = chat::parse_chat_answer(head.status, body.whole());
    if (!result.ok()) TAVIO_FUZZ_CHECK(!result.error().description.empty());
  }
  return 0;
}
