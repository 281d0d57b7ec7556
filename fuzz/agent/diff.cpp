// The unified diff of two texts. Properties: a text against itself gives no diff; every hunk's
// counts agree with its lines; the hunks, read against the first text, give the second (context
// and removed lines are the first text's lines at the header's place, added lines the second's,
// and the lines between hunks are equal in both).
#include <charconv>

#include "support.hpp"
#include "tools/diff.hpp"
#include "tools/internal.hpp"

using namespace tavio;
using Lines = std::vector<std::string_view>;

namespace {

std::string_view without_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "start" or "start,count" of a hunk header; the start of an empty range is the line before it.
void read_range(std::string_view text, int& start, int& count) {
  const size_t comma = text.find(',');
  count = 1;
  const size_t end = comma == std::string_view::npos ? text.size() : comma;
  TAVIO_FUZZ_CHECK(std::from_chars(text.data(), text.data() + end, start).ec == std::errc());
  if (comma != std::string_view::npos) {
    TAVIO_FUZZ_CHECK(std::from_chars(text.data() + comma + 1, text.data() + text.size(), count).ec == std::errc());
  }
  if (count > 0) --start;  // 0-based index of the first line
}

void check_diff(const Lines& a, const Lines& b, std::string_view diff) {
  if (diff.empty()) {
    TAVIO_FUZZ_CHECK(a == b);
    return;
  }
  fuzz::Input lines(reinterpret_cast<const uint8_t*>(diff.data()), diff.size());
  TAVIO_FUZZ_CHECK(lines.until('\n') == "--- f");
  TAVIO_FUZZ_CHECK(lines.until('\n') == "+++ f");
  int i = 0, j = 0;  // the next line of a and of b not yet accounted for
  std::string_view line = lines.until('\n');
  while (!line.empty()) {
    TAVIO_FUZZ_CHECK(line.rfind("@@ -", 0) == 0 && line.size() > 7 && line.substr(line.size() - 3) == " @@");
    const std::string_view ranges = line.substr(4, line.size() - 7);
    const size_t plus = ranges.find(" +");
    TAVIO_FUZZ_CHECK(plus != std::string_view::npos);
    int a_start, a_count, b_start, b_count;
    read_range(ranges.substr(0, plus), a_start, a_count);
    read_range(ranges.substr(plus + 2), b_start, b_count);
    if (a_count == 0) a_start = std::max(a_start, 0);
    if (b_count == 0) b_start = std::max(b_start, 0);
    // The lines before the hunk are the same in both texts.
    TAVIO_FUZZ_CHECK(a_start >= i && b_start >= j && a_start - i == b_start - j);
    for (; i < a_start; ++i, ++j) TAVIO_FUZZ_CHECK(a[i] == b[j]);
    const int a_end = a_start + a_count, b_end = b_start + b_count;
    TAVIO_FUZZ_CHECK(a_end <= static_cast<int>(a.size()) && b_end <= static_cast<int>(b.size()));
    while (!(line = lines.until('\n')).empty() && line.rfind("@@ -", 0) != 0) {
      const std::string_view text = line.substr(1);
      if (line[0] == ' ') {
        TAVIO_FUZZ_CHECK(i < a_end && j < b_end && a[i] == b[j] && without_end(a[i]) == text);
        ++i, ++j;
      } else if (line[0] == '-') {
        TAVIO_FUZZ_CHECK(i < a_end && without_end(a[i]) == text);
        ++i;
      } else {
        TAVIO_FUZZ_CHECK(line[0] == '+' && j < b_end && without_end(b[j]) == text);
        ++j;
      }
    }
    TAVIO_FUZZ_CHECK(i == a_end && j == b_end);
  }
  TAVIO_FUZZ_CHECK(a.size() - i == b.size() - j);
  for (; i < static_cast<int>(a.size()); ++i, ++j) TAVIO_FUZZ_CHECK(a[i] == b[j]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int context = static_cast<int>(in.byte() % 5);
  const std::string_view first = in.until('\0');
  const std::string_view second = in.rest();
  const Lines a = tools::detail::split_lines(first);
  const Lines b = tools::detail::split_lines(second);
  TAVIO_FUZZ_CHECK(tools::detail::unified_diff(a, a, "f", context).empty());
  check_diff(a, b, tools::detail::unified_diff(a, b, "f", context));
  return 0;
}
