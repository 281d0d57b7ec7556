// PHP files in a model's answer.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/utf8.hpp"
#include "planner/internal.hpp"
#include "planner/planner.hpp"

namespace tavio::planner {
namespace {

// A compiled expression (code points, Unicode classes, "." across lines).
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                          PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("pattern does not compile: " + pattern);
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The groups of the first match at or after `start` ([0] is the whole match); empty when none.
  // `end` gets the offset where the match ends.
  std::vector<std::string> search(const std::string& text, std::size_t start = 0, std::size_t* end = nullptr) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    if (!match || start > text.size()) return {};
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, match.get(),
                               nullptr);
    if (rc <= 0) return {};  // no match, or a limit reached: nothing more is found
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    std::vector<std::string> groups;
    for (int i = 0; i < rc; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) {
        groups.emplace_back();
      } else {
        groups.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    if (end != nullptr) *end = ov[1];
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// At the text's start or after a line feed: up to four "#" (white space and a backtick may
// follow) or two asterisks, a path under src/, app/, lib/, test/ or tests/ ending in ".php",
// an optional closing backtick and asterisks; then anything up to the first fence (optionally
// "php"), white space and a line feed; the code runs to the next fence.
const Regex& by_path() {
  static const Regex r(R"((?:^|\n)(?:#{1,4}\s*`?|\*\*)?((?:src|app|lib|tests?)/[\w/]+\.php)`?(?:\*\*)?.*?```(?:php)?\s*\n(.*?)```)");
  return r;
}
const Regex& namespace_decl() {
  static const Regex r(R"(namespace\s+([\w\\]+)\s*;)");
  return r;
}
const Regex& class_decl() {
  static const Regex r(R"((?:class|interface|trait|enum|abstract\s+class)\s+(\w+))");
  return r;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// `name` as a literal inside a pattern.
std::string regex_literal(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_') out += '\\';
    out += c;
  }
  return out;
}

void put(ExtractedFiles& files, const std::string& path, std::string code) {
  for (auto& [p, c] : files) {
    if (p == path) {
      c = std::move(code);
      return;
    }
  }
  files.emplace_back(path, std::move(code));
}

bool has(const ExtractedFiles& files, const std::string& path) {
  return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
}

// Strategy 1: path headings followed by fenced blocks.
void extract_by_path(const std::string& text, ExtractedFiles& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = 0;
    const auto m = by_path().search(text, start, &end);
    if (m.empty()) break;
    start = end;  // a match always ends after a fence, so this moves forward
    const std::string path = trim(m[1]);
    std::string code = trim(m[2]);
    if (code.empty() || code.find("<?php") == std::string::npos || cp_count(code) <= 30) continue;
    if (path.ends_with("/for.php")) continue;  // "class for ..." in prose, not a file
    put(out, path, std::move(code));
  }
}

// The answer cut in front of every "<?php" (the text before the first one is a piece too).
std::vector<std::string> php_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  for (std::size_t at = text.find("<?php", 1); at != std::string::npos; at = text.find("<?php", at + 1)) {
    pieces.push_back(text.substr(begin, at - begin));
    begin = at;
  }
  pieces.push_back(text.substr(begin));
  return pieces;
}

// Strategy 2: the folder from each piece's namespace, the name from its first class-like
// declaration; an expected path naming the class takes the piece instead.
void extract_by_namespace(const std::vector<std::string>& pieces, const std::vector<std::string>& expected,
                          ExtractedFiles& out) {
  for (const auto& raw : pieces) {
    const std::string piece = trim(raw);
    if (!piece.starts_with("<?php") || cp_count(piece) < 50) continue;
    const auto ns = namespace_decl().search(piece);
    const auto cls = class_decl().search(piece);
    if (ns.empty() || cls.empty()) continue;
    std::string folder = ns[1];
    std::replace(folder.begin(), folder.end(), '\\', '/');
    replace_all(folder, "SagaTest/", "");
    replace_all(folder, "App/", "");
    if (!folder.starts_with("src/")) folder = "src/" + folder;
    const std::string& name = cls[1];
    std::string path = folder + "/" + name + ".php";
    for (const auto& e : expected) {
      if (!has(out, e) && e.find(name) != std::string::npos) {
        path = e;
        break;
      }
    }
    if (!has(out, path)) out.emplace_back(path, piece);
  }
}

// Strategy 3: each expected path still missing takes the first PHP piece that declares a class,
// interface or trait named like the file.
void extract_by_class_name(const std::vector<std::string>& pieces, const std::vector<std::string>& expected,
                           ExtractedFiles& out) {
  for (const auto& e : expected) {
    if (has(out, e)) continue;
    const std::string name = std::filesystem::path(e).stem().string();
    if (name.empty()) continue;
    const Regex declares("(?:class|interface|trait)\\s+" + regex_literal(name) + "\\b");
    for (const auto& piece : pieces) {
      if (piece.find("<?php") == std::string::npos) continue;  // prose before the first file
      if (!declares.search(piece).empty()) {
        out.emplace_back(e, trim(piece));
        break;
      }
    }
  }
}

}  // namespace

std::string trim(std::string_view s) {
  constexpr std::string_view WS = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(WS);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(WS);
  return std::string(s.substr(b, e - b + 1));
}

ExtractedFiles extract_php_files(std::string_view answer, const std::vector<std::string>& expected) {
  // The expressions work on code points, so the text must be well-formed UTF-8.
  const std::string text = is_valid_utf8(answer) ? std::string(answer) : sanitize_utf8(answer);
  ExtractedFiles out;
  extract_by_path(text, out);
  if (out.size() >= std::max<std::size_t>(expected.size(), 3)) return out;
  const std::vector<std::string> pieces = php_pieces(text);
  extract_by_namespace(pieces, expected, out);
  if (!expected.empty()) extract_by_class_name(pieces, expected, out);
  return out;
}

}  // namespace tavio::planner
