/*
 * Appends incoming bytes to one string and cuts lines from it by moving offsets forward, so
 * handing out a line shifts no other bytes. Room from prepare() must be settled by commit() before
 * next() runs, or the unfilled part would be searched as data.
 */
#include "process/line_buffer.hpp"

#include <algorithm>

namespace tavio::process {

std::span<char> LineBuffer::prepare(std::size_t n) {
  // What was handed out goes now, once per read rather than once per line.
  if (start_ > 0) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  prepared_ = buf_.size();
  buf_.resize(prepared_ + n);
  return {buf_.data() + prepared_, n};
}

// With room for 100 and k = 30, the 70 unused bytes are cut off again.
void LineBuffer::commit(std::size_t k) { buf_.resize(prepared_ + std::min(k, buf_.size() - prepared_)); }

void LineBuffer::append(std::string_view bytes) {
  const std::span<char> room = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

std::optional<LineBuffer::Line> LineBuffer::next() {
  if (skipping_) {
    const std::size_t nl = buf_.find('\n', start_);
    if (nl == std::string::npos) {
      drop_held();
      return std::nullopt;
    }
    start_ = scanned_ = nl + 1;
    skipping_ = false;
  }
  const std::size_t nl = buf_.find('\n', scanned_);
  if (nl != std::string::npos) {
    Line line;
    // The whole line may have come in one read, past the limit.
    if (nl - start_ > max_line_) {
      // Its line feed is already here, so skipping_ stays false and the following line is kept.
      line.kind = Line::too_long;
    } else {
      line.text.assign(buf_, start_, nl - start_);
    }
    start_ = scanned_ = nl + 1;
    if (start_ == buf_.size()) drop_held();
    return line;
  }
  // A line arriving in many pieces is searched only once.
  scanned_ = buf_.size();
  if (held() > max_line_) {
    drop_held();
    skipping_ = true;
    return Line{Line::too_long, {}};
  }
  return std::nullopt;
}

std::optional<LineBuffer::Line> LineBuffer::last() {
  if (skipping_ || held() == 0) return std::nullopt;
  Line line{Line::line, buf_.substr(start_)};
  drop_held();
  return line;
}

void LineBuffer::clear() {
  drop_held();
  skipping_ = false;
}

// Leaves skipping_ alone: next() calls this midway through a line it is still skipping.
void LineBuffer::drop_held() {
  buf_.clear();
  start_ = scanned_ = prepared_ = 0;
}

}  // namespace tavio::process
