/*
 * Joins, trims and shortens text; excerpt relies on the UTF-8 helpers so that its limit counts
 * code points and a cut never splits one.
 */
#include "common/strings.hpp"

#include "common/utf8.hpp"

namespace tavio {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string excerpt(std::string_view body, std::size_t max_chars) {
  std::string text = sanitize_utf8(body);
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  text = text.substr(b, e - b + 1);
  // The dots come on top of the limit: "abcdef" with 4 gives "abcd...", seven characters.
  if (cp_count(text) > max_chars) return cp_prefix(text, max_chars) + "...";
  return text;
}

}  // namespace tavio
