#pragma once
// grep_search's regular expression: PCRE2 (JIT when available), caseless, UTF and Unicode
// properties, applied to each line of a text with the line's end as its subject's last character.
//
// For speed only some lines are matched on their own, chosen so that no matching line is missed:
// - when every match must contain one of a few literals (one per top-level alternative, found
//   by a conservative reading of the pattern), the lines holding one of them, each literal being
//   searched through the whole text by PCRE2 itself with the same case rules;
// - else, for patterns free of end anchors, look-arounds, atomic groups, possessive quantifiers,
//   verbs and option resets, the lines where a multi-line search of the whole text finds a match;
// - else every line, skipping those that lack a character every match needs.
// So the hits are exactly those of matching each line by itself.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::tools::detail {

class LineMatcher {
 public:
  // Null when `pattern` is not a valid expression.
  static std::unique_ptr<LineMatcher> compile(const std::string& pattern);
  ~LineMatcher();
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  // Per-thread match state.
  class Scratch {
   public:
    explicit Scratch(const LineMatcher& m);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    friend class LineMatcher;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // Calls `hit(line_number, line)` (numbered from 1, the line with its "\n") for each matching
  // line of `text`, which must be valid UTF-8 with "\n" line ends; stops after `max_hits` hits
  // or when `hit` returns false.
  void search(std::string_view text, Scratch& scratch, std::size_t max_hits,
              const std::function<bool(std::size_t, std::string_view)>& hit) const;

  // False when no line of matcher_text(raw) can match, judged from the raw bytes without
  // converting them: none of the required literals is in them. True when that cannot be told.
  bool may_match_bytes(std::string_view raw, Scratch& scratch) const;

  enum class Strategy { literals, whole_text, lines };
  Strategy strategy() const;

 private:
  LineMatcher() = default;
  struct Code;
  bool match_line(std::string_view line, Scratch& s) const;
  std::unique_ptr<Code> line_;   // the expression as written
  std::unique_ptr<Code> whole_;  // the multi-line form for searching whole texts, when safe
  std::vector<std::unique_ptr<Code>> literals_;  // one of which every matching line holds, when known
  // The same literals as byte patterns for files not yet converted (empty when some literal
  // is not plain ASCII): each letter stands for the bytes of every character caselessly equal
  // to it, which for ASCII letters are the two cases and the signs U+017F (s) and U+212A (k).
  std::vector<std::unique_ptr<Code>> byte_literals_;
  bool use_literals_ = false;
  int required_[2] = {-1, -1};    // bytes one of which every matching line holds (-1: none known)
};

// Literals one of which every match of `pattern` contains (one per top-level alternative, so
// PCRE2 case rules apply to them as to the pattern); empty when the pattern is not simple
// enough to be sure.
std::vector<std::string> required_literals(std::string_view pattern);

// Bytes kept between uses: the memory grows and is never given back or cleared, so a worker
// going through many files allocates, and faults in, its buffers once.
class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Makes room for at least `n` bytes, keeping the first `keep`.
  void reserve(std::size_t n, std::size_t keep);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// A file's bytes as the matcher takes them: invalid UTF-8 sequences as U+FFFD (each maximal
// invalid subsequence once) and "\r\n" or a lone "\r" as "\n", the same text as
// universal_newlines(sanitize_utf8(raw)). `raw` itself when it needs no change, else a view of
// `out`.
std::string_view matcher_text(std::string_view raw, ByteBuffer& out);

// The length of the start of `raw` that matcher_text leaves as it is: raw.size() when all.
std::size_t unchanged_prefix(std::string_view raw);

// matcher_text(raw, out) for a `raw` whose unchanged_prefix is `unchanged`.
std::string_view matcher_text(std::string_view raw, std::size_t unchanged, ByteBuffer& out);

// How much the last grep_search took on: the files the walk gave it and the files it read.
// For tests of its early stop.
struct GrepCounts {
  std::size_t found = 0;
  std::size_t read = 0;
};
GrepCounts last_grep_counts();

// True when searching a whole text with the multi-line form of `pattern` finds, for every line
// that matches on its own, a match starting no later than that line's own match.
bool whole_text_safe(std::string_view pattern);

}  // namespace tavio::tools::detail
