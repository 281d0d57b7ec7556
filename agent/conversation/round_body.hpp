#pragma once
// Request bodies of the rounds of one turn. Between two rounds the message list changes only
// at a few places (new entries at the end, old tool results shortened), so the writer keeps
// the JSON text of every entry and of the tool list and writes again only what differs from
// the previous round. The text is always exactly what writing the whole body afresh gives.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tavio::conversation {

class RoundBodyWriter {
 public:
  // `model` (MODEL), `messages`, `stream` false, `temperature` 0.7, `max_tokens`, and
  // `tools` only when `tools` is a non-empty array.
  std::string write(const json& messages, const json& tools, long long max_tokens);

 private:
  struct Written {
    json value;  // what `text` was written from
    std::string text;
  };
  const std::string& text_of(Written& slot, const json& value);

  std::vector<Written> entries_;
  Written tools_;
  std::size_t last_size_ = 0;
};

}  // namespace tavio::conversation
