// Reading text files the way the tools see them, and the small text operations they share.
#include <cstring>

#include "common/utf8.hpp"
#include "tools/internal.hpp"

namespace tavio::tools::detail {

// Rewrites in place: the write position `w` never passes the read position `r`, so no unread byte
// is overwritten. "a\r\nb\rc\n" becomes "a\nb\nc\n"; text without "\r" is returned as it came.
std::string universal_newlines(std::string text) {
  std::size_t w = text.find('\r');
  if (w == std::string::npos) return text;
  for (std::size_t r = w; r < text.size(); ++r) {
    if (text[r] == '\r') {
      text[w++] = '\n';
      if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
    } else {
      text[w++] = text[r];
    }
  }
  text.resize(w);
  return text;
}

std::string read_text(const std::string& path) { return universal_newlines(read_text_file(path)); }

// Each line keeps its ending, and the views point into `text`, which must outlive them. "a\nb"
// gives "a\n" and "b"; empty text gives no lines, and a final newline adds no empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Drops ASCII and Unicode white space from the end, one whole character per round, and stops at
// the first other character.
std::string_view rstrip_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    const unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        s.remove_suffix(1);
        continue;
      }
      return s;
    }
    // Last character's code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::string_view ch = s.substr(start);
    char32_t cp = 0;
    const unsigned char lead = static_cast<unsigned char>(ch[0]);
    // The bytes E3 80 80 give 3 << 12 = 0x3000, a space. Malformed and four-byte sequences leave
    // `cp` at 0 and so end the stripping; no space in the list below needs four bytes.
    if (ch.size() == 2 && (lead & 0xE0) == 0xC0) cp = ((lead & 0x1F) << 6) | (ch[1] & 0x3F);
    else if (ch.size() == 3 && (lead & 0xF0) == 0xE0) cp = ((lead & 0x0F) << 12) | ((ch[1] & 0x3F) << 6) | (ch[2] & 0x3F);
    const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return s;
    s.remove_suffix(ch.size());
  }
}

std::string os_error(const std::string& path, int err) { return path + ": " + std::strerror(err); }

}  // namespace tavio::tools::detail
