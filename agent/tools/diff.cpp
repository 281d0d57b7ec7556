/*
 * Computes a minimal line diff and prints it as unified hunks. common_lines turns lines into small
 * integers, drops those found on one side only, lets Myers pair the rest, and maps the pairs back
 * to the original indices. unified_diff then reads the gaps between pairs as changes and groups
 * nearby changes into hunks. The pairs must rise on both sides, since each gap is measured from
 * the pair before it.
 */
#include "tools/diff.hpp"

#include <algorithm>
#include <unordered_map>

namespace tavio::tools::detail {
namespace {

struct Snake {
  int x, y, u, v;  // from (x, y) to (u, v) along a diagonal
};

// Divide and conquer: find a diagonal run in the middle of a shortest edit path, then solve the
// parts before and after it. vf_ and vb_ are shared by all levels of the recursion, which works
// because middle_snake has finished with them before diff recurses.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<std::pair<int, int>>& out)
      : a_(a), b_(b), out_(out) {
    const std::size_t size = 2 * (a.size() + b.size()) + 4;
    vf_.resize(size);
    vb_.resize(size);
  }

  void run() { diff(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())); }

 private:
  void diff(int a0, int a1, int b0, int b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) out_.emplace_back(a0++, b0++);
    // The common tail is only counted here and written last, to keep the pairs in ascending order.
    int suffix = 0;
    while (a1 > a0 && b1 > b0 && a_[a1 - 1] == b_[b1 - 1]) {
      --a1;
      --b1;
      ++suffix;
    }
    // With one side empty nothing is left to pair. Otherwise the first and last elements differ,
    // so at least two edits remain and the split leaves fewer for each half.
    if (a0 < a1 && b0 < b1) {
      const Snake s = middle_snake(a0, a1, b0, b1);
      diff(a0, s.x, b0, s.y);
      for (int k = 0; k < s.u - s.x; ++k) out_.emplace_back(s.x + k, s.y + k);
      diff(s.u, a1, s.v, b1);
    }
    for (int k = 0; k < suffix; ++k) out_.emplace_back(a1 + k, b1 + k);
  }

  // Searches from both ends at once, one more edit per round, until the paths meet. On diagonal k
  // = x - y, vf_ holds the furthest x reached from the start and vb_ the furthest counted back
  // from the end. For a = [1, 2], b = [2, 1] the paths meet at d = 1, and the result (1, 0) to (2,
  // 1) pairs a[1] with b[0].
  Snake middle_snake(int a0, int a1, int b0, int b1) {
    const int n = a1 - a0, m = b1 - b0, delta = n - m;
    // The shortest edit count is odd or even as delta is. Odd counts are met in the forward pass
    // (2d - 1 edits), even ones in the backward pass (2d).
    const bool odd = (delta & 1) != 0;
    const int max_d = (n + m + 1) / 2;
    // Shifts diagonals so that negative k gives a valid index. The slot at off + 1 is seeded with
    // 0 so that round 0 starts at x = 0.
    const int off = max_d + 1;
    vf_[off + 1] = 0;
    vb_[off + 1] = 0;
    for (int d = 0; d <= max_d; ++d) {
      for (int k = -d; k <= d; k += 2) {
        // Either comes from k + 1 with x unchanged (an element of b added) or from k - 1 with x
        // one further (an element of a removed), whichever reaches further.
        int x = (k == -d || (k != d && vf_[off + k - 1] < vf_[off + k + 1])) ? vf_[off + k + 1] : vf_[off + k - 1] + 1;
        int y = x - k;
        const int xs = x, ys = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf_[off + k] = x;
        // Backward diagonal delta - k is the same line as forward diagonal k. The range check
        // admits only slots the backward pass filled in round d - 1; others may hold values from
        // an earlier call.
        if (odd && k >= delta - (d - 1) && k <= delta + (d - 1) && x + vb_[off + delta - k] >= n) {
          return {a0 + xs, b0 + ys, a0 + x, b0 + y};
        }
      }
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && vb_[off + k - 1] < vb_[off + k + 1])) ? vb_[off + k + 1] : vb_[off + k - 1] + 1;
        int y = x - k;
        const int xs = x, ys = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb_[off + k] = x;
        if (!odd && delta - k >= -d && delta - k <= d && x + vf_[off + delta - k] >= n) {
          // Backward distances are turned into positions from the start, so the point reached last
          // becomes the beginning of the run.
          return {a1 - x, b1 - y, a1 - xs, b1 - ys};
        }
      }
    }
    return {a0, b0, a0, b0};  // not reached for sequences that differ
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<std::pair<int, int>>& out_;
  std::vector<int> vf_, vb_;
};

// Turns a 0-based start into the header's form: (1, 3) gives "2,3" and (1, 1) gives "2". An empty
// range names the line before it, so (0, 0) gives "0,0".
std::string format_range(int start, int count) {
  if (count == 1) return std::to_string(start + 1);
  if (count == 0) return std::to_string(start) + ",0";
  return std::to_string(start + 1) + "," + std::to_string(count);
}

std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Change {
  int a0, a1, b0, b1;  // a[a0, a1) replaced by b[b0, b1)
};

}  // namespace

std::vector<std::pair<int, int>> common_lines(const std::vector<std::string_view>& a,
                                              const std::vector<std::string_view>& b) {
  // Number the distinct lines; count where each occurs.
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> in_a, in_b;
  const auto id_of = [&](std::string_view line) {
    // The size is read before the insertion, so new lines get 0, 1, 2 and so on, and an id can
    // index in_a and in_b.
    const auto [it, added] = ids.try_emplace(line, static_cast<int>(ids.size()));
    if (added) {
      in_a.push_back(0);
      in_b.push_back(0);
    }
    return it->second;
  };
  std::vector<int> ia, ib;
  ia.reserve(a.size());
  ib.reserve(b.size());
  for (auto line : a) ia.push_back(id_of(line));
  for (auto line : b) ib.push_back(id_of(line));
  for (int id : ia) in_a[id] = 1;
  for (int id : ib) in_b[id] = 1;
  // A line found on one side only can never be common: leave it out of the search.
  std::vector<int> fa, fb, map_a, map_b;
  for (int i = 0; i < static_cast<int>(ia.size()); ++i) {
    if (in_b[ia[i]]) fa.push_back(ia[i]), map_a.push_back(i);
  }
  for (int j = 0; j < static_cast<int>(ib.size()); ++j) {
    if (in_a[ib[j]]) fb.push_back(ib[j]), map_b.push_back(j);
  }
  std::vector<std::pair<int, int>> pairs;
  Myers(fa, fb, pairs).run();
  // map_a and map_b rise, so the order survives. With a = [x, p, q] and b = [p, q], map_a is [1,
  // 2] and the pair (0, 0) becomes (1, 0).
  for (auto& [i, j] : pairs) {
    i = map_a[i];
    j = map_b[j];
  }
  return pairs;
}

std::string unified_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         std::string_view label, int context) {
  const auto pairs = common_lines(a, b);
  std::vector<Change> changes;
  int i = 0, j = 0;
  const auto add_change = [&](int ai, int bj) {
    if (ai > i || bj > j) changes.push_back({i, ai, j, bj});
  };
  // i and j stand just past the last pair. For a, b, c against a, c the pairs are (0, 0) and (2,
  // 1); the second leaves the gap {1, 2, 1, 1}, which is the removal of b.
  for (const auto& [pi, pj] : pairs) {
    add_change(pi, pj);
    i = pi + 1;
    j = pj + 1;
  }
  add_change(static_cast<int>(a.size()), static_cast<int>(b.size()));
  if (changes.empty()) return {};

  std::string out = "--- ";
  out.append(label).append("\n+++ ").append(label);
  const auto line = [&](char mark, std::string_view text) {
    out.push_back('\n');
    out.push_back(mark);
    out.append(without_line_end(text));
  };
  const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
  for (std::size_t first = 0; first < changes.size();) {
    std::size_t last = first;
    while (last + 1 < changes.size() && changes[last + 1].a0 - changes[last].a1 <= 2 * context) ++last;
    // Both starts move back by the same number of lines. Before the first change the two sides are
    // equal, and a later hunk has more than 2 * context common lines ahead of it.
    const int a_start = std::max(0, changes[first].a0 - context);
    const int b_start = std::max(0, changes[first].b0 - context);
    const int a_end = std::min(na, changes[last].a1 + context);
    const int b_end = std::min(nb, changes[last].b1 + context);
    out.append("\n@@ -").append(format_range(a_start, a_end - a_start));
    out.append(" +").append(format_range(b_start, b_end - b_start)).append(" @@");
    int at = a_start;
    for (std::size_t c = first; c <= last; ++c) {
      for (; at < changes[c].a0; ++at) line(' ', a[at]);
      for (int k = changes[c].a0; k < changes[c].a1; ++k) line('-', a[k]);
      for (int k = changes[c].b0; k < changes[c].b1; ++k) line('+', b[k]);
      at = changes[c].a1;
    }
    for (; at < a_end; ++at) line(' ', a[at]);
    first = last + 1;
  }
  return out;
}

}  // namespace tavio::tools::detail
