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

  enum class Strategy { literals, whole_text, lines };
  Strategy strategy() const;

 private:
  LineMatcher() = default;
  struct Code;
  bool match_line(std::string_view line, Scratch& s) const;
  std::unique_ptr<Code> line_;   // the expression as written
  std::unique_ptr<Code> whole_;  // the multi-line form for searching whole texts, when safe
  std::vector<std::unique_ptr<Code>> literals_;  // one of which every matching line holds, when known
  bool use_literals_ = false;
  int required_[2] = {-1, -1};    // bytes one of which every matching line holds (-1: none known)
};

// Literals one of which every match of `pattern` contains (one per top-level alternative, so
// PCRE2 case rules apply to them as to the pattern); empty when the pattern is not simple
// enough to be sure.
std::vector<std::string> required_literals(std::string_view pattern);

// True when searching a whole text with the multi-line form of `pattern` finds, for every line
// that matches on its own, a match starting no later than that line's own match.
bool whole_text_safe(std::string_view pattern);

}  // namespace tavio::tools::detail
