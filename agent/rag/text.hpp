#pragma once
// Text helpers shared by the retrieval module: Unicode white space, full Unicode lower-casing
// and the split into tokens. All input is well-formed UTF-8 (file text is sanitised on reading).
#include <cstddef>
#include <string>
#include <string_view>

namespace tavio::rag {

// Byte length of the non-ASCII white-space character that starts at s[i], or 0.
std::size_t wide_space_len_at(std::string_view s, std::size_t i);

// Byte length of the white-space character (Unicode White_Space) that starts at s[i], or 0
// (also inside a character: continuation bytes are never white space).
inline std::size_t space_len_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  return c >= 0xC2 ? wide_space_len_at(s, i) : 0;
}

// `s` without leading and trailing white space.
std::string_view trim(std::string_view s);

// True when `s` holds nothing but white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Full Unicode lower-casing (root locale, so "ẞ" becomes "ß" and a final capital sigma "ς")
// written into `out`. ASCII-only text takes a table instead of ICU.
void to_lower(std::string_view s, std::string& out);
std::string to_lower(std::string_view s);

// Calls fn(token) for each run of non-white-space characters of `s`, in order.
template <class F>
void for_each_token(std::string_view s, F&& fn) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t sp;
    while (i < n && (sp = space_len_at(s, i)) > 0) i += sp;
    const std::size_t start = i;
    while (i < n && space_len_at(s, i) == 0) ++i;
    if (i > start) fn(s.substr(start, i - start));
  }
}

}  // namespace tavio::rag
