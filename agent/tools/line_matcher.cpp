#include "tools/line_matcher.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tavio::tools::detail {

struct LineMatcher::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

struct LineMatcher::Scratch::Impl {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ~Impl() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};

LineMatcher::Scratch::Scratch(const LineMatcher& m) : impl_(std::make_unique<Impl>()) {
  impl_->data = pcre2_match_data_create_from_pattern(m.line_->code, nullptr);
  impl_->context = pcre2_match_context_create(nullptr);
  impl_->stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  if (impl_->stack) pcre2_jit_stack_assign(impl_->context, nullptr, impl_->stack);
}

LineMatcher::Scratch::~Scratch() = default;

namespace {

pcre2_code* compile_code(const std::string& pattern, uint32_t extra) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | extra, &error, &offset, cc);
  pcre2_compile_context_free(cc);
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is absent
  return code;
}

// A code unit that every match contains, as one or two bytes (both cases of an ASCII letter).
void required_bytes(pcre2_code* code, int out[2]) {
  for (uint32_t type_what : {PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_FIRSTCODETYPE}) {
    uint32_t type = 0, unit = 0;
    pcre2_pattern_info(code, type_what, &type);
    if (type != 1) continue;
    pcre2_pattern_info(code, type_what == PCRE2_INFO_LASTCODETYPE ? PCRE2_INFO_LASTCODEUNIT : PCRE2_INFO_FIRSTCODEUNIT,
                       &unit);
    if (unit >= 0x80) continue;  // a byte of a longer character: its other cases may differ
    const int c = static_cast<int>(unit);
    const int lower = c | 0x20;
    if (lower >= 'a' && lower <= 'z') {
      if (lower == 'k' || lower == 's') continue;  // caseless partners outside ASCII (U+212A, U+017F)
      out[0] = lower;
      out[1] = lower - 0x20;
    } else {
      out[0] = out[1] = c;
    }
    return;
  }
}

std::size_t line_end(std::string_view text, std::size_t from) {
  const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
}

std::size_t line_start(std::string_view text, std::size_t floor, std::size_t at) {
  const void* nl = at > floor ? ::memrchr(text.data() + floor, '\n', at - floor) : nullptr;
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

// `literal` as a pattern that matches it and nothing else (case rules aside).
std::string escape_literal(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool whole_text_safe(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const char next = i + 1 < p.size() ? p[i + 1] : '\0';
    if (c == '\\') {
      if (std::strchr("zZAGBK", next) && next != '\0') return false;
      ++i;
    } else if (c == '$') {
      return false;
    } else if (c == '+' && i > 0 && std::strchr("*+?}", p[i - 1])) {
      return false;  // possessive quantifier
    } else if (c == '(' && next == '*') {
      return false;  // verbs and start-of-pattern settings
    } else if (c == '(' && next == '?') {
      const char k = i + 2 < p.size() ? p[i + 2] : '\0';
      if (k == '=' || k == '!' || k == '>') return false;
      if (k == '<' && i + 3 < p.size() && (p[i + 3] == '=' || p[i + 3] == '!')) return false;
      // Option settings: resetting or unsetting options could switch multi-line mode off.
      for (std::size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
        if (p[j] == '-' || p[j] == '^') return false;
        if (!std::isalpha(static_cast<unsigned char>(p[j]))) break;
      }
    }
  }
  return true;
}

std::unique_ptr<LineMatcher> LineMatcher::compile(const std::string& pattern) {
  std::unique_ptr<LineMatcher> m(new LineMatcher());
  pcre2_code* line = compile_code(pattern, 0);
  if (!line) return nullptr;
  m->line_ = new Code{line};
  if (whole_text_safe(pattern)) {
    if (pcre2_code* whole = compile_code(pattern, PCRE2_MULTILINE)) m->whole_ = new Code{whole};
  }
  std::size_t shortest = std::string::npos;
  for (const std::string& literal : required_literals(pattern)) {
    pcre2_code* code = compile_code(escape_literal(literal), 0);
    if (!code) {
      for (Code* c : m->literals_) delete c;
      m->literals_.clear();
      break;
    }
    m->literals_.push_back(new Code{code});
    shortest = std::min(shortest, literal.size());
  }
  // Short literals are frequent: the whole-text search does better with them when it is safe.
  m->use_literals_ = !m->literals_.empty() && (shortest >= 3 || !m->whole_);
  if (!m->use_literals_ && !m->whole_) required_bytes(line, m->required_);
  return m;
}

LineMatcher::~LineMatcher() {
  delete line_;
  delete whole_;
  for (Code* c : literals_) delete c;
}

LineMatcher::Strategy LineMatcher::strategy() const {
  return use_literals_ ? Strategy::literals : whole_ ? Strategy::whole_text : Strategy::lines;
}

bool LineMatcher::match_line(std::string_view line, Scratch& s) const {
  return pcre2_match(line_->code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, PCRE2_NO_UTF_CHECK,
                     s.impl_->data, s.impl_->context) >= 0;
}

void LineMatcher::search_lines(std::string_view text, std::size_t from, std::size_t line_no, Scratch& s,
                               std::size_t max_hits, std::size_t& hits,
                               const std::function<bool(std::size_t, std::string_view)>& hit) const {
  // Next position of each required byte at or after `from` (npos: none left).
  std::size_t next_req[2] = {0, 0};
  const bool prefilter = required_[0] >= 0;
  const auto find_req = [&](int k, std::size_t at) {
    if (next_req[k] != std::string_view::npos && next_req[k] < at) {
      const void* p = std::memchr(text.data() + at, required_[k], text.size() - at);
      next_req[k] = p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : std::string_view::npos;
    }
    return next_req[k];
  };
  if (prefilter) {
    for (int k : {0, 1}) {
      const void* p = std::memchr(text.data() + from, required_[k], text.size() - from);
      next_req[k] = p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : std::string_view::npos;
    }
  }
  std::size_t counted = from;  // line_no is the number of the line starting at `counted`
  std::size_t pos = from;
  while (pos < text.size() && hits < max_hits) {
    if (prefilter) {
      const std::size_t q = std::min(find_req(0, pos), find_req(1, pos));
      if (q == std::string_view::npos) return;
      pos = line_start(text, pos, q);
    }
    const std::size_t end = line_end(text, pos);
    if (match_line(text.substr(pos, end - pos), s)) {
      line_no += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + pos, '\n'));
      counted = pos;
      ++hits;
      if (!hit(line_no, text.substr(pos, end - pos))) return;
    }
    pos = end;
  }
}

void LineMatcher::search(std::string_view text, Scratch& s, std::size_t max_hits,
                         const std::function<bool(std::size_t, std::string_view)>& hit) const {
  switch (strategy()) {
    case Strategy::literals: return search_literals(text, s, max_hits, hit);
    case Strategy::whole_text: return search_whole(text, s, max_hits, hit);
    case Strategy::lines: {
      std::size_t hits = 0;
      return search_lines(text, 0, 1, s, max_hits, hits, hit);
    }
  }
}

void LineMatcher::search_literals(std::string_view text, Scratch& s, std::size_t max_hits,
                                  const std::function<bool(std::size_t, std::string_view)>& hit) const {
  constexpr std::size_t none = std::string_view::npos;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::vector<std::size_t> next(literals_.size(), 0);  // next occurrence of each literal, or none
  std::vector<char> known(literals_.size(), 0);
  std::size_t hits = 0, pos = 0, counted = 0, line_no = 1;
  while (pos < text.size() && hits < max_hits) {
    std::size_t at = none;
    for (std::size_t k = 0; k < literals_.size(); ++k) {
      if (!known[k] || (next[k] != none && next[k] < pos)) {
        const int rc = pcre2_match(literals_[k]->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, s.impl_->data,
                                   s.impl_->context);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {  // cannot happen for a literal; be safe anyway
          line_no += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + pos, '\n'));
          return search_lines(text, pos, line_no, s, max_hits, hits, hit);
        }
        next[k] = rc < 0 ? none : pcre2_get_ovector_pointer(s.impl_->data)[0];
        known[k] = 1;
      }
      at = std::min(at, next[k]);
    }
    if (at == none || at >= text.size()) return;
    const std::size_t start = line_start(text, pos, at);
    const std::size_t end = line_end(text, at);
    const std::string_view line = text.substr(start, end - start);
    if (match_line(line, s)) {
      line_no += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + start, '\n'));
      counted = start;
      ++hits;
      if (!hit(line_no, line)) return;
    }
    pos = end;
  }
}

void LineMatcher::search_whole(std::string_view text, Scratch& s, std::size_t max_hits,
                               const std::function<bool(std::size_t, std::string_view)>& hit) const {
  std::size_t hits = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t pos = 0, counted = 0, line_no = 1;
  while (pos < text.size() && hits < max_hits) {
    const int rc = pcre2_match(whole_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, s.impl_->data,
                               s.impl_->context);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {  // a resource limit of the whole-text search: go on line by line
      line_no += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + pos, '\n'));
      search_lines(text, pos, line_no, s, max_hits, hits, hit);
      return;
    }
    const std::size_t at = pcre2_get_ovector_pointer(s.impl_->data)[0];
    if (at >= text.size() && (text.empty() || text.back() == '\n')) return;  // past the last line end
    const std::size_t start = line_start(text, pos, at);
    const std::size_t end = line_end(text, at);
    const std::string_view line = text.substr(start, end - start);
    if (match_line(line, s)) {
      line_no += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + start, '\n'));
      counted = start;
      ++hits;
      if (!hit(line_no, line)) return;
    }
    pos = end;
  }
}

}  // namespace tavio::tools::detail
