// Required literals of a regular expression, for grep_search's prefilter.
#include <cctype>
#include <cstring>

#include "tools/line_matcher.hpp"

namespace tavio::tools::detail {
namespace {

// Byte rarity in source text: higher is rarer (rough; letters, digits and blanks are common).
int rarity(unsigned char c) {
  if (c >= 0x80) return 3;
  if (std::strchr("etaoinsrlcdTuhmpfESxb", c) && c) return 0;
  if (std::isalnum(c) || c == ' ' || c == '_' || c == '(' || c == ')' || c == ';' || c == ',') return 1;
  return 2;
}

int score(const std::string& lit) {
  int best = 0;
  for (unsigned char c : lit) best = std::max(best, rarity(c));
  return static_cast<int>(lit.size()) * 4 + best;
}

// The index just past the class that opens at p[i] ("["), or npos when it does not close.
std::size_t class_end(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      j = close + 1;
    }
    ++j;
  }
  return j >= p.size() ? std::string_view::npos : j + 1;
}

// Scans one alternative of the pattern (no top-level "|"); false when its syntax is not one
// this scanner knows well enough to vouch for.
class AlternativeScanner {
 public:
  explicit AlternativeScanner(std::string_view p) : p_(p) {}

  // The best literal every match of this alternative contains; empty when none is known.
  bool scan(std::string& best) {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c == '[') {
        if (!char_class()) return false;
        boundary();
      } else if (c == '(') {
        if (!group()) return false;
        boundary();
      } else if (c == '.' || c == '^' || c == '$' || c == '\n' || c == '\r') {
        ++i_;
        boundary();
      } else if (c == '*' || c == '+' || c == '?' || c == '{' || c == ')' || c == '|') {
        return false;  // a quantifier without an atom, or a stray bracket: leave it to PCRE2
      } else {
        std::size_t len = 1;
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0xC0) len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
        literal(std::string(p_.substr(i_, len)));
        i_ += len;
      }
      if (!quantifier()) return false;
    }
    boundary();
    best = best_;
    return true;
  }

 private:
  bool escape() {
    if (i_ + 1 >= p_.size()) return false;
    const char e = p_[i_ + 1];
    const unsigned char u = static_cast<unsigned char>(e);
    if (u < 0x80 && !std::isalnum(u)) {  // an escaped punctuation character is itself
      literal(std::string(1, e));
      i_ += 2;
      return true;
    }
    if (std::strchr("dDwWsShHvVRXbB", e)) {  // classes and assertions without arguments
      i_ += 2;
      boundary();
      return true;
    }
    return false;  // \Q, \x{..}, \p{..}, back references and the rest
  }

  bool char_class() {
    const std::size_t end = class_end(p_, i_);
    if (end == std::string_view::npos) return false;
    i_ = end;
    return true;
  }

  // Only non-capturing and plain capturing groups, skipped as a whole.
  bool group() {
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?' && !(i_ + 2 < p_.size() && p_[i_ + 2] == ':')) return false;
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') return false;
    int depth = 0;
    for (std::size_t j = i_; j < p_.size(); ++j) {
      if (p_[j] == '\\') {
        ++j;
      } else if (p_[j] == '[') {
        const std::size_t end = class_end(p_, j);
        if (end == std::string_view::npos) return false;
        j = end - 1;
      } else if (p_[j] == '(') {
        ++depth;
      } else if (p_[j] == ')' && --depth == 0) {
        i_ = j + 1;
        return true;
      }
    }
    return false;
  }

  // Applies a quantifier to the atom just read. False for a "{" that is not a quantifier.
  bool quantifier() {
    if (i_ >= p_.size()) return true;
    const char q = p_[i_];
    bool optional = false;
    if (q == '?' || q == '*') {
      optional = true;
      ++i_;
    } else if (q == '+') {
      ++i_;
    } else if (q == '{') {
      std::size_t j = i_ + 1;
      std::size_t digits = 0;
      long min = 0;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) min = min * 10 + (p_[j++] - '0'), ++digits;
      if (digits == 0) return false;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return false;
      i_ = j + 1;
      optional = min == 0;
    } else {
      return true;
    }
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;  // lazy or possessive
    // A repeated atom ends the run; an optional one is not required at all.
    if (optional && last_atom_ != std::string::npos) run_.resize(last_atom_);
    boundary();
    if (i_ < p_.size() && std::strchr("*+?{", p_[i_])) return false;
    return true;
  }

  void literal(std::string atom) {
    last_atom_ = run_.size();
    run_ += atom;
  }

  void boundary() {
    if (!run_.empty() && (best_.empty() || score(run_) > score(best_))) best_ = run_;
    run_.clear();
    last_atom_ = std::string::npos;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string run_, best_;
  std::size_t last_atom_ = std::string::npos;  // where the last literal atom starts in run_
};

// The pattern cut at its top-level "|"; empty when the brackets do not balance.
std::vector<std::string_view> alternatives(std::string_view p) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t j = 0; j < p.size(); ++j) {
    const char c = p[j];
    if (c == '\\') {
      ++j;
    } else if (c == '[') {
      const std::size_t end = class_end(p, j);
      if (end == std::string_view::npos) return {};
      j = end - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return {};
    } else if (c == '|' && depth == 0) {
      out.push_back(p.substr(start, j - start));
      start = j + 1;
    }
  }
  if (depth != 0) return {};
  out.push_back(p.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> required_literals(std::string_view pattern) {
  std::vector<std::string> out;
  for (std::string_view alt : alternatives(pattern)) {
    std::string best;
    if (!AlternativeScanner(alt).scan(best) || best.empty()) return {};
    out.push_back(std::move(best));
  }
  return out;
}

}  // namespace tavio::tools::detail
