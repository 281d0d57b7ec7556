#pragma once
// Request bodies of the rounds of one turn. Between two rounds the message list changes only
// at a few places (new entries at the end, old tool results shortened in place), so the
// writer keeps the JSON text of every entry it wrote and writes again only the entries that
// are new or that it is told were rewritten. The text is always exactly what request_text
// gives (builds with assertions check it on every write).
#include <cstddef>
#include <string>
#include <vector>

#include "chat/chat_client.hpp"
#include "common/json.hpp"

namespace tavio::chat {

class RoundBodyWriter {
 public:
  // The body for `target` (see ChatTarget for its members and their order). Between two calls
  // `messages` may grow at its end; an entry changed in place must be named with rewritten(),
  // and any other change (a shorter or a different list) needs reset(). `target` and `tools`
  // may change freely.
  std::string write(const ChatTarget& target, const json& messages, const json& tools);

  // The entry at `position` changed since the last write.
  void rewritten(std::size_t position);
  // Everything is written afresh on the next call.
  void reset();

 private:
  std::vector<std::string> entries_;  // the text of messages[i]; empty: to be written
  json tools_;                        // what tools_text_ was written from
  std::string tools_text_;
  std::size_t last_size_ = 0;
};

}  // namespace tavio::chat
