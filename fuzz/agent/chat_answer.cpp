// The body of an unstreamed model answer, read as a chat completion, and then as the subagent
// reads an answer of either request form.
#include "chat/chat_client.hpp"
#include "subagent/forms.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const long status = (in.byte() & 1) ? 200 : 500;
  const std::string_view body = in.rest();
  const chat::ChatResult result = chat::parse_chat_answer(status, body);
  if (result.ok()) {
    for (const chat::ToolCall& call : result.answer().tool_calls) TAVIO_FUZZ_CHECK(!call.id.empty());
    chat::assistant_message(result.answer());
  } else {
    TAVIO_FUZZ_CHECK(!result.error().description.empty());
  }
  subagent::read_answer(subagent::RequestForm::OpenAI, status, body, "model");
  subagent::read_answer(subagent::RequestForm::Messages, status, body, "model");
  return 0;
}
