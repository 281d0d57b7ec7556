/*
 * Trims, splits and formats text for commands, and reads and builds history entries. The
 * white-space functions share one ASCII blank set, so they agree on where a word ends. Blank input
 * yields an empty string or an empty list, not an error.
 */
#include "commands/text.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace tavio::commands {
namespace {
constexpr const char* BLANKS = " \t\n\r\f\v";
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(BLANKS);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(BLANKS);
  // Both ends are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, giving length 2.
  return std::string(s.substr(b, e - b + 1));
}

std::string shown(std::string_view s, std::size_t n) { return cp_prefix(trim(s), n); }

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    const auto b = s.find_first_not_of(BLANKS, i);
    if (b == std::string_view::npos) break;
    const auto e = s.find_first_of(BLANKS, b);
    words.emplace_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    i = e;
  }
  return words;
}

HeadAndRest split_head(std::string_view s) {
  const std::string t = trim(s);
  const auto e = t.find_first_of(BLANKS);
  if (e == std::string::npos) return {t, ""};
  // Since t is trimmed, e is never 0 and the head is never empty here: "add  x y" splits at 3 into
  // "add" and "x y".
  return {t.substr(0, e), trim(std::string_view(t).substr(e))};
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    // Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string content_text(const json& entry) {
  if (!entry.is_object()) return {};
  const auto it = entry.find("content");
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump_ascii(*it);
}

json user_entry(std::string content) {
  json e = json::object();
  e["role"] = "user";
  e["content"] = std::move(content);
  return e;
}

std::string format_fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace tavio::commands
