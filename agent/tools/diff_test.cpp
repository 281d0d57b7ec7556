/*
 * Tests the diff text, its minimality, and the file functions built around it. Fixed cases pin the
 * exact output, while random texts are checked against two independent judges: a plain
 * dynamic-programming count and the patch program. The last two tests use a temporary project to
 * check what get_file_diff reports and what apply_file_write leaves on disk or refuses.
 */
#include <gtest/gtest.h>

#include <random>

#include "process/process.hpp"
#include "tools/diff.hpp"
#include "tools/internal.hpp"
#include "tools/test_support.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

using testing::TempProject;

// The line views point into a and b, which outlive the call.
std::string diff_of(const std::string& a, const std::string& b) {
  return detail::unified_diff(detail::split_lines(a), detail::split_lines(b), "f.txt");
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s.append("l").append(std::to_string(i)).append("\n");
  return s;
}

TEST(UnifiedDiff, Table) {
  struct Case { std::string name, a, b, diff; };
  const std::string h = "--- f.txt\n+++ f.txt\n";
  const std::string ten = numbered(1, 10);
  std::string ten_changed = ten;
  // The leading l and the line end make the match exact: "l1\n" would not be found in "l10\n".
  ten_changed.replace(ten.find("l5\n"), 3, "L5\n");
  std::string far = numbered(1, 20);
  far.replace(far.find("l2\n"), 3, "X\n");
  far.replace(far.find("l18\n"), 4, "Y\n");
  std::string near = numbered(1, 20);
  near.replace(near.find("l5\n"), 3, "X\n");
  near.replace(near.find("l12\n"), 4, "Y\n");
  const Case cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"new file", "", "a\nb\n", h + "@@ -0,0 +1,2 @@\n+a\n+b"},
      {"emptied", "a\n", "", h + "@@ -1 +0,0 @@\n-a"},
      {"one line changed", "a\n", "b\n", h + "@@ -1 +1 @@\n-a\n+b"},
      {"insert at top", "a\nb\n", "x\na\nb\n", h + "@@ -1,2 +1,3 @@\n+x\n a\n b"},
      {"insert at end", "a\nb\n", "a\nb\nc\n", h + "@@ -1,2 +1,3 @@\n a\n b\n+c"},
      {"delete in middle", "a\nb\nc\n", "a\nc\n", h + "@@ -1,3 +1,2 @@\n a\n-b\n c"},
      {"context of three", ten, ten_changed, h + "@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8"},
      {"two hunks", numbered(1, 20), far,
       h + "@@ -1,5 +1,5 @@\n l1\n-l2\n+X\n l3\n l4\n l5\n@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+Y\n l19\n l20"},
      {"gap of six merges", numbered(1, 20), near,
       h + "@@ -2,14 +2,14 @@\n l2\n l3\n l4\n-l5\n+X\n l6\n l7\n l8\n l9\n l10\n l11\n-l12\n+Y\n l13\n l14\n l15"},
      {"final line end added", "a\nb", "a\nb\n", h + "@@ -1,2 +1,2 @@\n a\n-b\n+b"},
      {"crlf line ends differ", "a\nb\n", "a\r\nb\n", h + "@@ -1,2 +1,2 @@\n-a\n+a\n b"},
      {"empty lines", "\n\n", "\nx\n\n", h + "@@ -1,2 +1,3 @@\n \n+x\n "},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_of(c.a, c.b), c.diff) << c.name;
}

// Longest common subsequence length by dynamic programming, to check minimality.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // t[i][j] is the answer for the lines from i and j onwards. The extra row and column stay 0 for
  // an empty rest, and the loops run downwards because each cell needs its neighbours at i + 1 and
  // j + 1.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  }
  return t[0][0];
}

std::string random_text(std::mt19937& rng, std::size_t max_lines) {
  // A small pool makes repeated lines frequent, which gives the search many equal candidates. With
  // a mark in front, the dashes and pluses entries begin like the "---" and "+++" headers.
  static const char* pool[] = {"alpha", "beta", "gamma", "", "  indented", "delta {", "}", "-- dashes", "++ pluses", "\xC3\xA9t\xC3\xA9"};
  std::string s;
  // May be 0, so empty texts are tried too.
  const std::size_t n = rng() % (max_lines + 1);
  for (std::size_t i = 0; i < n; ++i) s += std::string(pool[rng() % std::size(pool)]) + "\n";
  return s;
}

// An edited copy: lines removed, replaced and inserted at random.
std::string mutate(std::mt19937& rng, const std::string& text) {
  std::vector<std::string> lines;
  for (auto l : detail::split_lines(text)) lines.emplace_back(l);
  const int edits = static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // Can equal the line count, which means inserting at the end; removing or replacing there does
    // nothing.
    const std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    // Takes one number from the main generator however long the fresh text gets, so its length
    // does not shift the later draws.
    std::mt19937 sub(rng());
    const std::string fresh = random_text(sub, 3);
    switch (rng() % 3) {
      case 0:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      case 1:
        if (at < lines.size()) lines[at] = "changed " + std::to_string(rng() % 5) + "\n";
        break;
      default:
        for (auto l : detail::split_lines(fresh)) lines.insert(lines.begin() + static_cast<long>(at), std::string(l));
    }
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

TEST(UnifiedDiff, MinimalAndAppliedByPatchExactly) {
  TempProject p;
  const std::string old_file = p.path("old.txt"), new_file = p.path("new.txt"), patch_file = p.path("d.patch");
  // The seed is fixed and the standard defines this generator's output, so a failing round number
  // can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    const std::string a = random_text(rng, round % 3 == 0 ? 40 : 12);
    // Every tenth round compares unrelated texts; the others compare a text with its edited copy,
    // which may turn out equal.
    const std::string b = round % 10 == 0 ? random_text(rng, 12) : mutate(rng, a);
    const auto la = detail::split_lines(a), lb = detail::split_lines(b);
    const std::string d = detail::unified_diff(la, lb, "old.txt");
    if (a == b) {
      EXPECT_EQ(d, "");
      continue;
    }
    // Minimal: as many removed and added lines as the longest common subsequence leaves.
    std::size_t removed = 0, added = 0;
    const auto diff_lines = detail::split_lines(d);
    for (std::size_t i = 2; i < diff_lines.size(); ++i) {  // after the two header lines
      removed += diff_lines[i][0] == '-';
      added += diff_lines[i][0] == '+';
    }
    const std::size_t common = lcs_length(la, lb);
    // Whatever is not common must be removed from a or added from b: with 5 old lines, 6 new and 4
    // common, that is 1 removed and 2 added.
    EXPECT_EQ(removed, la.size() - common) << "round " << round;
    EXPECT_EQ(added, lb.size() - common) << "round " << round;

    TempProject::write(old_file, a);
    // unified_diff leaves out the last line end, and the patch file needs it.
    TempProject::write(patch_file, d + "\n");
    ::unlink(new_file.c_str());
    process::ProcessSpec spec;
    // No fuzz means context that does not match exactly is refused, so wrong line text in a hunk
    // fails here. --force keeps patch from asking questions, and --output leaves the old file as
    // it is.
    spec.argv = {"patch", "--quiet", "--force", "--fuzz=0", "--output=" + new_file, "--input=" + patch_file, old_file};
    const process::ProcessResult r = process::run_process(spec);
    ASSERT_TRUE(r.started()) << r.start_error;
    ASSERT_EQ(r.exit_code, 0) << "round " << round << "\n" << r.out << r.err << "\n" << d;
    ASSERT_EQ(TempProject::read(new_file), b) << "round " << round << "\n" << d;
  }
}

TEST(FileDiff, NewAndExistingFiles) {
  TempProject p;
  const FileDiff fresh = get_file_diff("src/new.txt", "one\ntwo\n", p.root());
  EXPECT_TRUE(fresh.is_new);
  EXPECT_EQ(fresh.path, p.root() + "/src/new.txt");
  EXPECT_EQ(fresh.relative_path, "src/new.txt");
  EXPECT_EQ(fresh.original, "");
  EXPECT_EQ(fresh.modified, "one\ntwo\n");
  EXPECT_EQ(fresh.diff, "--- src/new.txt\n+++ src/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two");
  EXPECT_EQ(fresh.additions, 2);
  EXPECT_EQ(fresh.deletions, 0);

  // The old text is read with "\r\n" as "\n"; "++" and "--" lines are not counted.
  p.file("f.txt", "keep\r\n--gone\r\nold\r\n");
  // With their marks the two special lines read "---gone" and "+++new", like headers. Two lines go
  // and two come, yet each count is 1.
  const FileDiff d = get_file_diff(p.path("f.txt"), "keep\n++new\nfresh\n", p.root());
  EXPECT_FALSE(d.is_new);
  EXPECT_EQ(d.original, "keep\n--gone\nold\n");
  EXPECT_EQ(d.diff, "--- f.txt\n+++ f.txt\n@@ -1,3 +1,3 @@\n keep\n---gone\n-old\n+++new\n+fresh");
  EXPECT_EQ(d.additions, 1);
  EXPECT_EQ(d.deletions, 1);

  // A directory at the path is not a regular file: a new file.
  p.dir("adir");
  EXPECT_TRUE(get_file_diff("adir", "x", p.root()).is_new);
  EXPECT_THROW(get_file_diff("../escape.txt", "x", p.root()), PathError);
}

TEST(FileWrite, WritesWholeFilesInsideTheRoot) {
  TempProject p;
  EXPECT_EQ(apply_file_write("a/b/c.txt", "hello\n", p.root()), "File written: a/b/c.txt");
  EXPECT_EQ(TempProject::read(p.path("a/b/c.txt")), "hello\n");
  // An absolute path inside the root is accepted and reported in relative form. The shorter text
  // also shows that nothing of the old content stays behind.
  EXPECT_EQ(apply_file_write(p.path("a/b/c.txt"), "hi", p.root()), "File written: a/b/c.txt");
  EXPECT_EQ(TempProject::read(p.path("a/b/c.txt")), "hi");
  EXPECT_EQ(apply_file_write("empty", "", p.root()), "File written: empty");
  EXPECT_EQ(TempProject::read(p.path("empty")), "");
  EXPECT_THROW(apply_file_write("../x.txt", "x", p.root()), PathError);
  p.link("out", p.base());
  // The path looks as if it were inside the root, but the link leads out of it. The next check
  // shows that nothing was written through it.
  EXPECT_THROW(apply_file_write("out/x.txt", "x", p.root()), PathError);
  EXPECT_FALSE(std::filesystem::exists(p.base() + "/x.txt"));
  p.file("plain", "x");
  // A regular file cannot serve as a parent folder.
  EXPECT_THROW(apply_file_write("plain/sub.txt", "x", p.root()), std::runtime_error);
  EXPECT_THROW(apply_file_write("a", "x", p.root()), std::runtime_error);  // a directory
}

}  // namespace
}  // namespace tavio::tools
