#pragma once
// Lines cut out of bytes that arrive in pieces of any size (a program's standard output), each
// handed out without its line feed. A line longer than the limit is reported once as too long
// and the rest of it dropped as it comes, so what is held never grows much past the limit.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavio::process {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

  struct Line {
    enum Kind { line, too_long } kind = line;
    std::string text;  // empty for too_long
  };

  // Room for up to `n` more bytes at the end, to read into; commit(k) then keeps the first k.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t k);
  void append(std::string_view bytes);

  // The next whole line, or nothing until more bytes come.
  std::optional<Line> next();
  // The stream has ended, and next() gave nothing: its last line, which had no line feed, if
  // there is one.
  std::optional<Line> last();
  // Drops every byte held and starts afresh.
  void clear();

  // Bytes held that are not handed out; at most the limit whenever next() gave nothing.
  std::size_t held() const { return buf_.size() - start_; }

 private:
  void drop_held();

  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;     // buf_[0, start_) is handed out already
  std::size_t scanned_ = 0;   // buf_[start_, scanned_) holds no line feed
  std::size_t prepared_ = 0;  // buf_'s size before the room prepare() made
  bool skipping_ = false;     // the rest of a too long line is dropped
};

}  // namespace tavio::process
