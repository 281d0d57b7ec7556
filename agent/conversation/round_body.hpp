#pragma once
// Request bodies of the rounds of one turn. Between two rounds the message list changes only
// at a few places (new entries at the end, old tool results shortened in place), so the
// writer keeps the JSON text of every entry it wrote and writes again only the entries that
// are new or that it is told were rewritten. The text is always exactly what writing the
// whole body afresh gives (builds with assertions check it on every write).
#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tavio::conversation {

class RoundBodyWriter {
 public:
  // `model` (MODEL), `messages`, `stream` false, `temperature` 0.7, `max_tokens`, and
  // `tools` only when `tools` is a non-empty array. Between two calls `messages` may grow at
  // its end; an entry changed in place must be named with rewritten(), and any other change
  // (a shorter or a different list) needs reset(). `tools` may change freely.
  std::string write(const json& messages, const json& tools, long long max_tokens);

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

}  // namespace tavio::conversation
