#include "conversation/listings.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "common/utf8.hpp"

namespace tavio::conversation {
namespace {

// The path line: at a line start, optionally one or two asterisks and a backtick around a
// path without white space that ends in a dot and word characters; then white space (blank
// lines too) up to a line feed; the opening fence with an optional language word; white
// space up to a line feed; the content up to the first line feed that three backticks follow.
constexpr const char* LISTING_PATTERN =
    R"(^\*{0,2}`?(\S+\.\w+)`?\*{0,2}\s*\n```\w*\s*\n(.*?)\n```)";

struct Pattern {
  pcre2_code* code = nullptr;

  Pattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(LISTING_PATTERN), PCRE2_ZERO_TERMINATED,
                         PCRE2_MULTILINE | PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("listing pattern does not compile");
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  }
  ~Pattern() { pcre2_code_free(code); }
};

const Pattern& pattern() {
  static const Pattern p;
  return p;
}

}  // namespace

std::vector<FileListing> parse_file_listings(std::string_view input) {
  // The pattern works on code points, so the text must be well-formed UTF-8.
  const std::string text = is_valid_utf8(input) ? std::string(input) : sanitize_utf8(input);
  std::vector<FileListing> out;
  std::unordered_map<std::string, std::size_t> index;

  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern().code, nullptr), pcre2_match_data_free);
  if (!match) return out;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(pattern().code, subject, text.size(), start, 0, match.get(), nullptr);
    if (rc < 0) break;  // no further listing (or a match limit reached)
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    std::string path = text.substr(ov[2], ov[3] - ov[2]);
    std::string content = text.substr(ov[4], ov[5] - ov[4]);
    if (const auto it = index.find(path); it != index.end()) {
      out[it->second].content = std::move(content);
    } else {
      index.emplace(path, out.size());
      out.push_back(FileListing{std::move(path), std::move(content)});
    }
    start = ov[1];  // a match always ends after the closing fence, so this moves forward
  }
  return out;
}

}  // namespace tavio::conversation
