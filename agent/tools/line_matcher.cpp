/*
 * Finds the lines of a text that match a pattern caselessly, and turns raw file bytes into the
 * text that is searched. Compiling a pattern also prepares quicker ways to skip ahead: literals
 * that a match must contain, a multi-line search over the whole text, or a single required byte.
 * These only propose a candidate line; the per-line pattern decides, so a false candidate costs
 * time but never makes a hit. The compiled matcher stays constant while searching, and what
 * changes during a match lives in a Scratch built from it. The searching calls expect converted
 * text, except the literal check on raw bytes.
 */
#include "tools/line_matcher.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/utf8_sequences.hpp"

namespace tavio::tools::detail {

// Sole owner of a compiled pattern. Copying is deleted because two owners would free the same code
// twice.
struct LineMatcher::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  pcre2_code* const code;
};

// Members may stay null when creation fails: PCRE2's free functions accept null.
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
  // Sized for the line pattern but also used with the other codes. That works because only the
  // start of the whole match is ever read from it.
  impl_->data = pcre2_match_data_create_from_pattern(m.line_->code, nullptr);
  impl_->context = pcre2_match_context_create(nullptr);
  // A JIT stack that grows from 32 KiB to 1 MiB, for patterns that backtrack deeply. If it can't
  // be created, JIT code runs on its small default stack.
  impl_->stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  if (impl_->stack) pcre2_jit_stack_assign(impl_->context, nullptr, impl_->stack);
}

LineMatcher::Scratch::~Scratch() = default;

namespace {

// Returns null for an invalid pattern. With LF as the only newline, "." matches "\r" and "^" and
// "$" ignore it.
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
  // The last required unit is tried before the first one. `out` stays untouched when neither is
  // usable, which leaves the search without a byte to look for.
  for (uint32_t type_what : {PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_FIRSTCODETYPE}) {
    uint32_t type = 0, unit = 0;
    pcre2_pattern_info(code, type_what, &type);
    // Type 1 means a definite code unit; other values give no byte to search for.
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
      // Both slots get the same byte, so the search can treat letters and other characters alike.
      out[0] = out[1] = c;
    }
    return;
  }
}

// The end is one past the "\n", so a line keeps its line end. In "ab\ncd", from 1 gives 3, and
// from 4 gives 5, the end of the text.
std::size_t line_end(std::string_view text, std::size_t from) {
  const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
}

// `floor` must itself be a line start. The byte at `at` is not examined, so a "\n" there belongs
// to the line it ends: in "ab\ncd\n", floor 0 and at 5 give 3.
std::size_t line_start(std::string_view text, std::size_t floor, std::size_t at) {
  const void* nl = at > floor ? ::memrchr(text.data() + floor, '\n', at - floor) : nullptr;
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

// `literal` as a pattern that matches it and nothing else (case rules aside).
std::string escape_literal(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Letters and digits stay bare, since a backslash could give them a special meaning. Bytes
    // from 0x80 up are copied as they are to keep UTF-8 sequences whole.
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

// An ASCII `literal` as a caseless byte pattern (no UTF) matching the UTF-8 bytes of every text
// that the literal matches caselessly with Unicode rules; empty when the literal is not plain
// ASCII or holds a line end (which matcher_text may have made from "\r").
std::string byte_literal_pattern(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '\n' || c == '\r') return {};
    if (c == 's' || c == 'S') {
      out += "(?:s|\xC5\xBF)";  // U+017F LATIN SMALL LETTER LONG S
    } else if (c == 'k' || c == 'K') {
      out += "(?:k|\xE2\x84\xAA)";  // U+212A KELVIN SIGN
    } else if (std::isalnum(u)) {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

// Compiled without UTF mode, so that raw subjects with invalid UTF-8 can be searched instead of
// being refused with an error.
pcre2_code* compile_bytes(const std::string& pattern) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_CASELESS,
                                   &error, &offset, cc);
  pcre2_compile_context_free(cc);
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

using utf8::invalid_run_len;
using utf8::valid_seq_len;

// The first position in [i, end) holding a byte that is not ASCII or is "\r"; `end` when none.
std::size_t plain_run_end(const char* p, std::size_t i, std::size_t end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= end; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The top bit of each byte is set for non-ASCII bytes and, through the comparison, for "\r".
    // The lowest set bit of the mask is the first such byte: bit 5 means position i + 5.
    const int mask = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, cr)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  for (; i + 8 <= end; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t x = w ^ 0x0D0D0D0D0D0D0D0DULL;  // a zero byte where w has "\r"
    // Subtracting 1 from a zero byte sets its top bit. A borrow may also flag a neighbouring byte,
    // but only when a real "\r" is in the word; the byte loop below then finds the exact place.
    if ((w | ((x - 0x0101010101010101ULL) & ~x)) & 0x8080808080808080ULL) break;
  }
#endif
  while (i < end && static_cast<unsigned char>(p[i]) < 0x80 && p[i] != '\r') ++i;
  return i;
}

}  // namespace

// Preserves only the first `keep` bytes when it grows, and leaves the rest uninitialised. Growth
// moves the block, so pointers and views taken earlier become invalid.
void ByteBuffer::reserve(std::size_t n, std::size_t keep) {
  if (n <= capacity_) return;
  const std::size_t capacity = std::max(n, capacity_ * 2);
  auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
  if (keep > 0) std::memcpy(fresh.get(), data_.get(), keep);
  data_ = std::move(fresh);
  capacity_ = capacity;
}

// For "ab\xC3\xA9\xFF" the plain run stops at 2, the two-byte sequence moves on to 4, and the
// invalid byte ends the prefix there.
std::size_t unchanged_prefix(std::string_view raw) {
  const char* p = raw.data();
  const std::size_t n = raw.size();
  std::size_t i = 0;
  for (;;) {
    i = plain_run_end(p, i, n);
    if (i == n || p[i] == '\r') return i;
    const std::size_t len = valid_seq_len(raw, i);
    if (len == 0) return i;
    i += len;
  }
}

std::string_view matcher_text(std::string_view raw, ByteBuffer& out) {
  return matcher_text(raw, unchanged_prefix(raw), out);
}

// The first `unchanged` bytes are copied unchecked, so they must need no conversion. The result
// views `raw` when nothing changes, otherwise `out`, where the next conversion overwrites it.
std::string_view matcher_text(std::string_view raw, std::size_t unchanged, ByteBuffer& out) {
  const char* p = raw.data();
  const std::size_t n = raw.size();
  std::size_t i = unchanged;
  if (i == n) return raw;
  out.reserve(i + (n - i) + (n - i) / 4 + 16, 0);
  std::memcpy(out.data(), p, i);
  std::size_t w = i;
  // In pieces, each with room for its worst case: three bytes out for each byte in, plus what a
  // sequence starting in the piece may take beyond it.
  constexpr std::size_t PIECE = 64 * 1024;
  while (i < n) {
    const std::size_t end = std::min(n, i + PIECE);
    // A full piece asks for 3 * 65536 + 12 = 196620 bytes beyond `w`. The `w` bytes already
    // written are kept, and the pointer is taken again afterwards because the block may have
    // moved.
    out.reserve(w + 3 * (end - i) + 12, w);
    char* o = out.data();
    while (i < end) {
      const std::size_t plain = plain_run_end(p, i, end);
      std::memcpy(o + w, p + i, plain - i);
      w += plain - i;
      i = plain;
      if (i == end) break;
      if (p[i] == '\r') {
        o[w++] = '\n';
        ++i;
        // Tested against `n`, not `end`, so a "\r\n" split between two pieces still becomes one
        // "\n".
        if (i < n && p[i] == '\n') ++i;
        continue;
      }
      const std::size_t len = valid_seq_len(raw, i);
      if (len > 0) {
        std::memcpy(o + w, p + i, len);
        w += len;
        i += len;
      } else {
        // A whole invalid run becomes one U+FFFD. A run of one byte grows to three, hence the
        // factor in the reserve.
        std::memcpy(o + w, "\xEF\xBF\xBD", 3);
        w += 3;
        i += invalid_run_len(raw, i);
      }
    }
  }
  return {out.data(), w};
}

// True when a multi-line search of the whole text can't miss a line that matches by itself.
// Constructs that depend on where the subject ends or on neighbouring lines are refused: "\n(?!b)"
// matches "a\n" alone, but not inside "a\nb". The scan is purely textual and errs toward false,
// which only costs speed, so "[$]" is refused too.
bool whole_text_safe(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const char next = i + 1 < p.size() ? p[i + 1] : '\0';
    if (c == '\\') {
      // strchr also finds the terminating zero, so a trailing backslash needs the extra test.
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
      // The fourth character tells a lookbehind from a named group such as "(?<n>a)", which is
      // allowed.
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

// Returns null only when the line pattern doesn't compile; the other codes are optional aids.
std::unique_ptr<LineMatcher> LineMatcher::compile(const std::string& pattern) {
  std::unique_ptr<LineMatcher> m(new LineMatcher());
  pcre2_code* line = compile_code(pattern, 0);
  if (!line) return nullptr;
  m->line_ = std::make_unique<Code>(line);
  if (whole_text_safe(pattern)) {
    if (pcre2_code* whole = compile_code(pattern, PCRE2_MULTILINE)) m->whole_ = std::make_unique<Code>(whole);
  }
  std::size_t shortest = std::string::npos;
  for (const std::string& literal : required_literals(pattern)) {
    pcre2_code* code = compile_code(escape_literal(literal), 0);
    // The literals are alternatives, and a match may contain just one of them. Searching with an
    // incomplete set would skip lines, so one failure drops them all.
    if (!code) {
      m->literals_.clear();
      break;
    }
    m->literals_.push_back(std::make_unique<Code>(code));
    // Measured in bytes. "\.h$" has the two-byte literal ".h" but still uses it, because "$" rules
    // out the whole-text search.
    shortest = std::min(shortest, literal.size());
    const std::string bytes = byte_literal_pattern(literal);
    pcre2_code* byte_code = bytes.empty() ? nullptr : compile_bytes(bytes);
    if (byte_code) m->byte_literals_.push_back(std::make_unique<Code>(byte_code));
  }
  // All or nothing again: with one ASCII literal and one holding "é", a file containing only the
  // second would be wrongly ruled out.
  if (m->byte_literals_.size() != m->literals_.size()) m->byte_literals_.clear();
  // Short literals are frequent: the whole-text search does better with them when it is safe.
  m->use_literals_ = !m->literals_.empty() && (shortest >= 3 || !m->whole_);
  if (!m->use_literals_ && !m->whole_) required_bytes(line, m->required_);
  return m;
}

LineMatcher::~LineMatcher() = default;

LineMatcher::Strategy LineMatcher::strategy() const {
  return use_literals_ ? Strategy::literals : whole_ ? Strategy::whole_text : Strategy::lines;
}

// The UTF check is skipped, so `line` must be valid UTF-8. Errors such as a reached match limit
// count as no match.
bool LineMatcher::match_line(std::string_view line, Scratch& s) const {
  return pcre2_match(line_->code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, PCRE2_NO_UTF_CHECK,
                     s.impl_->data, s.impl_->context) >= 0;
}

// False proves that no literal occurs; true only means the text has to be converted and searched.
bool LineMatcher::may_match_bytes(std::string_view raw, Scratch& s) const {
  if (byte_literals_.empty()) return true;
  for (const auto& code : byte_literals_) {
    const int rc = pcre2_match(code->code, reinterpret_cast<PCRE2_SPTR>(raw.data()), raw.size(), 0, 0, s.impl_->data,
                               s.impl_->context);
    if (rc != PCRE2_ERROR_NOMATCH) return true;  // found, or the search could not tell
  }
  return false;
}

void LineMatcher::search(std::string_view text, Scratch& s, std::size_t max_hits,
                         const std::function<bool(std::size_t, std::string_view)>& hit) const {
  constexpr std::size_t none = std::string_view::npos;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // Returns the start of the match; on `none`, `rc` tells a plain miss from an error.
  const auto first_match = [&](const Code* code, std::size_t from, int& rc) {
    rc = pcre2_match(code->code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, s.impl_->data, s.impl_->context);
    return rc < 0 ? none : pcre2_get_ovector_pointer(s.impl_->data)[0];
  };
  // Where the next line worth matching lies, at or after the line start `pos` (none: no more).
  // After a search error (a resource limit) every following line is matched.
  bool every_line = strategy() == Strategy::lines && required_[0] < 0;
  std::vector<std::size_t> next_literal(literals_.size(), none);
  std::vector<char> known(literals_.size(), 0);
  std::size_t next_required[2] = {none, none};
  bool required_known = false;
  const auto candidate = [&](std::size_t pos) -> std::size_t {
    if (every_line) return pos;
    int rc = 0;
    switch (strategy()) {
      case Strategy::literals: {
        std::size_t at = none;
        for (std::size_t k = 0; k < literals_.size(); ++k) {
          // A cached position is searched again only once `pos` has passed it, and a literal found
          // nowhere is never looked for again. This avoids rescanning the text for a rare literal
          // after each line that holds a frequent one.
          if (!known[k] || (next_literal[k] != none && next_literal[k] < pos)) {
            next_literal[k] = first_match(literals_[k].get(), pos, rc);
            known[k] = 1;
            if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) return every_line = true, pos;
          }
          at = std::min(at, next_literal[k]);
        }
        return at;
      }
      case Strategy::whole_text: {
        // The match may run on into later lines, so its start only names a line to try.
        const std::size_t at = first_match(whole_.get(), pos, rc);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) return every_line = true, pos;
        return at;
      }
      case Strategy::lines:
        for (int k : {0, 1}) {
          if (!required_known || (next_required[k] != none && next_required[k] < pos)) {
            const void* p = std::memchr(text.data() + pos, required_[k], text.size() - pos);
            next_required[k] = p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : none;
          }
        }
        // Set after the loop, so that the first call fills both slots.
        required_known = true;
        return std::min(next_required[0], next_required[1]);
    }
    return none;
  };

  std::size_t pos = 0, counted = 0, line_no = 1, hits = 0;  // line_no: the line starting at `counted`
  while (pos < text.size() && hits < max_hits) {
    const std::size_t at = candidate(pos);
    // An empty match can lie at the very end of the text. After a final "\n" no line is left
    // there; without one, it belongs to the last line.
    if (at == none || (at >= text.size() && (text.empty() || text.back() == '\n'))) return;  // past the last line
    const std::size_t start = line_start(text, pos, at);
    const std::size_t end = line_end(text, at);
    const std::string_view line = text.substr(start, end - start);
    if (match_line(line, s)) {
      // Newlines are counted only up to a hit and from the previous one, so lines without hits
      // cost no separate numbering.
      line_no += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + start, '\n'));
      counted = start;
      ++hits;
      if (!hit(line_no, line)) return;
    }
    pos = end;
  }
}

}  // namespace tavio::tools::detail
