#pragma once
// Splits a server-sent event stream into its events, as bytes arrive in pieces of any size.
// Lenient the way servers in the wild need: lines end with LF, CR LF or CR (also when a CR LF
// is split between two pieces); "data:" with or without a space; several "data:" lines of one
// event are joined with a line feed; comments (":" lines) and the other fields ("event:",
// "id:", "retry:") are passed over. An event is its data; one without data lines is no event.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::chat {

class EventStreamReader {
 public:
  // Reads `bytes` and appends the data of every event they complete to `events`.
  void feed(std::string_view bytes, std::vector<std::string>& events);
  // The stream ended: an event whose closing blank line never came is complete all the same.
  void finish(std::vector<std::string>& events);
  // Bytes held for a line or an event not complete yet.
  std::size_t pending() const { return line_.size() + data_.size(); }

 private:
  void end_line(std::vector<std::string>& events);

  std::string line_;   // the line being read
  std::string data_;   // the event's data so far
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte was a CR: a LF right after it ends nothing more
};

}  // namespace tavio::chat
