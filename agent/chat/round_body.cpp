/*
 * Writes the body for each round, keeping every message's JSON text so that only new or named
 * entries are dumped again. Texts are found by position alone, so callers must report entries
 * changed in place through rewritten and a replaced list through reset.
 */
#include "chat/round_body.hpp"

#include <cassert>

namespace tavio::chat {

void RoundBodyWriter::rewritten(std::size_t position) {
  // An empty text marks the entry for dumping; a position past the cached ones has no text to
  // drop.
  if (position < entries_.size()) entries_[position].clear();
}

void RoundBodyWriter::reset() {
  entries_.clear();
  tools_text_.clear();
}

std::string RoundBodyWriter::write(const ChatTarget& target, const json& messages, const json& tools) {
  std::string body;
  // Leaves an eighth and 256 bytes for growth: after 8000 bytes, 9256 are reserved.
  body.reserve(last_size_ + last_size_ / 8 + 256);
  body += R"({"model":)";
  body += dump_ascii(json(target.model));
  body += R"(,"messages":)";
  if (messages.is_array()) {
    if (entries_.size() > messages.size()) entries_.clear();  // not a grown list
    entries_.resize(messages.size());
    body += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) body += ',';
      std::string& text = entries_[i];
      if (text.empty()) text = dump_ascii(messages[i]);  // never empty once written
      body += text;
    }
    body += ']';
  } else {
    entries_.clear();
    body += dump_ascii(messages);
  }
  const json tail = request_options(target);
  if (!tail.empty()) {
    body += ',';
    body.append(dump_ascii(tail), 1);  // without its opening brace
  } else {
    body += '}';
  }
  if (tools.is_array() && !tools.empty()) {
    // The tool list is small: comparing it each round costs little.
    if (tools_text_.empty() || tools_ != tools) {
      tools_ = tools;
      tools_text_ = dump_ascii(tools);
    }
    body.pop_back();  // the closing brace
    body += R"(,"tools":)";
    body += tools_text_;
    body += '}';
  }
  last_size_ = body.size();
  assert(body == request_text(target, messages, tools));
  return body;
}

}  // namespace tavio::chat
