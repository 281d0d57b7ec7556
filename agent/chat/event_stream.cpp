/*
 * Cuts server-sent event bytes into lines and gathers each event's data, holding the unfinished
 * line and event between calls. feed passes ended lines to end_line, where an empty line releases
 * the event; finish releases what remains when the stream ends.
 */
#include "chat/event_stream.hpp"

namespace tavio::chat {

void EventStreamReader::feed(std::string_view bytes, std::vector<std::string>& events) {
  std::size_t i = 0;
  if (after_cr_ && !bytes.empty() && bytes.front() == '\n') i = 1;
  after_cr_ = false;
  while (i < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      return;
    }
    line_.append(bytes.substr(i, end - i));
    end_line(events);
    i = end + 1;
    if (bytes[end] == '\r') {
      // The LF may open the next piece: without the flag, "data: a\r" followed by "\n" would see
      // an extra empty line and release the event too early.
      if (i == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[i] == '\n') {
        ++i;
      }
    }
  }
}

void EventStreamReader::finish(std::vector<std::string>& events) {
  if (!line_.empty()) end_line(events);
  if (has_data_) events.push_back(std::move(data_));
  data_.clear();
  has_data_ = false;
  after_cr_ = false;
}

void EventStreamReader::end_line(std::vector<std::string>& events) {
  const std::string_view line = line_;
  if (line.empty()) {
    if (has_data_) events.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
  } else if (line.front() != ':') {
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    if (field == "data") {
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Tests the flag, not the text, so an empty first data line still counts.
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    }
  }
  line_.clear();
}

}  // namespace tavio::chat
