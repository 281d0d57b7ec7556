/*
 * Builds a round's JSON request body by joining cached pieces of text. Each message, and the tool
 * list, has a slot holding its last value and text, which is dumped again only when the value
 * differs. Slots go by position, so a changed list costs only the entries that differ.
 */
#include "conversation/round_body.hpp"

#include "common/settings.hpp"
#include "conversation/chat_client.hpp"

namespace tavio::conversation {

const std::string& RoundBodyWriter::text_of(Written& slot, const json& value) {
  // Comparing is a plain walk with memcmp on the strings; writing escapes every character.
  if (slot.text.empty() || slot.value != value) {
    slot.value = value;
    slot.text = dump_ascii(value);
  }
  return slot.text;
}

std::string RoundBodyWriter::write(const json& messages, const json& tools, long long max_tokens) {
  std::string body;
  // Leaves room for growth: after 8000 bytes it reserves 8000 + 1000 + 256 = 9256.
  body.reserve(last_size_ + last_size_ / 8 + 256);
  body += R"({"model":)";
  body += dump_ascii(json(settings().model));
  body += R"(,"messages":)";
  if (messages.is_array()) {
    entries_.resize(messages.size());
    body += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) body += ',';
      body += text_of(entries_[i], messages[i]);
    }
    body += ']';
  } else {
    entries_.clear();
    body += dump_ascii(messages);
  }
  json tail = {{"stream", false}, {"temperature", ROUND_TEMPERATURE}, {"max_tokens", max_tokens}};
  body += ',';
  body.append(dump_ascii(tail), 1);  // without its opening brace
  if (tools.is_array() && !tools.empty()) {
    body.pop_back();  // the closing brace
    body += R"(,"tools":)";
    body += text_of(tools_, tools);
    body += '}';
  }
  last_size_ = body.size();
  return body;
}

}  // namespace tavio::conversation
