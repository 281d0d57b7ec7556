// Which files are indexed, how they are read and hashed, and how their text is cut into pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/cancel.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"
#include "rag/internal.hpp"
#include "rag/rag.hpp"
#include "rag/text.hpp"

namespace tavio::rag {
namespace {

constexpr std::array<std::string_view, 10> SKIP_DIRS = {"dist", "build", "target", "vendor", "__pycache__",
                                                        "node_modules", ".git", ".idea", ".venv", ".cache"};
constexpr std::array<std::string_view, 22> SKIP_EXTS = {".a",   ".o",   ".gz",  ".so",  ".bin",  ".dll",
                                                        ".eot", ".exe", ".gif", ".ico", ".jpg",  ".pdf",
                                                        ".png", ".pyc", ".pyo", ".svg", ".tar",  ".ttf",
                                                        ".zip", ".lock", ".woff", ".woff2"};
constexpr std::array<std::string_view, 20> CODE_EXTS = {".js",   ".md",   ".py",  ".rs",   ".sh",   ".ts",  ".css",
                                                        ".env",  ".jsx",  ".php", ".sql",  ".tsx",  ".txt", ".xml",
                                                        ".yml",  ".html", ".json", ".toml", ".twig", ".yaml"};
constexpr std::size_t STRUCTURE_MIN_CHARS = 2 * CHUNK_SIZE;  // one block of a longer text is cut by size
constexpr std::size_t LINES_BETWEEN_STOP_CHECKS = 4096;

template <std::size_t N>
bool member(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view t : table) {
    if (t == s) return true;
  }
  return false;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name's extension from its last "." on, lower-cased; dots at the very start of the name
// do not count.
std::string extension(std::string_view rel_path) {
  std::string_view name = last_component(rel_path);
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  name.remove_prefix(first);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : to_lower(name.substr(dot));
}

// The definition-line patterns of the structure cut, compiled once, with the first bytes a
// matching line can start with (tested before the pattern runs).
struct DefinitionPattern {
  std::string_view source;
  std::string_view first_bytes;
  pcre2_code* code = nullptr;
};

enum class Language { none, php, python, script };

DefinitionPattern& pattern_for(Language lang) {
  static DefinitionPattern php{R"(^(?:(?:abstract|final)\s+)?(?:class|interface|trait|enum|function)\s+)", "afcite"};
  static DefinitionPattern python{R"(^(?:class|def|async\s+def)\s+)", "cda"};
  static DefinitionPattern script{R"(^(?:export\s+)?(?:class|function|const|interface|type)\s+)", "ecfit"};
  DefinitionPattern& p = lang == Language::php ? php : lang == Language::python ? python : script;
  static std::once_flag compiled[3];
  std::call_once(compiled[static_cast<int>(lang) - 1], [&p] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    p.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.source.data()), p.source.size(), PCRE2_UTF | PCRE2_UCP,
                           &error, &offset, nullptr);
    if (p.code) pcre2_jit_compile(p.code, PCRE2_JIT_COMPLETE);
  });
  return p;
}

Language language_of(std::string_view rel_path) {
  const std::string ext = extension(rel_path);
  if (ext == ".php") return Language::php;
  if (ext == ".py") return Language::python;
  if (ext == ".js" || ext == ".ts") return Language::script;
  return Language::none;
}

// Matches the definition pattern against trimmed lines; one per thread and language.
class LineTest {
 public:
  explicit LineTest(Language lang) : pattern_(pattern_for(lang)) {
    if (pattern_.code) data_ = pcre2_match_data_create_from_pattern(pattern_.code, nullptr);
  }
  ~LineTest() { pcre2_match_data_free(data_); }
  LineTest(const LineTest&) = delete;
  LineTest& operator=(const LineTest&) = delete;

  bool matches(std::string_view line) const {
    const std::string_view t = trim(line);
    if (t.empty() || pattern_.first_bytes.find(t.front()) == std::string_view::npos || !data_) return false;
    return pcre2_match(pattern_.code, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0, PCRE2_NO_UTF_CHECK, data_,
                       nullptr) >= 0;
  }

 private:
  const DefinitionPattern& pattern_;
  pcre2_match_data* data_ = nullptr;
};

// Emits `text[begin, end)` trimmed, unless only white space is left.
void emit(std::string_view text, std::size_t begin, std::size_t end, int start_line, std::vector<detail::Span>& out) {
  const std::string_view piece = trim(text.substr(begin, end - begin));
  if (piece.empty()) return;
  out.push_back({static_cast<std::size_t>(piece.data() - text.data()), piece.size(), start_line, cp_count(piece)});
}

// Calls fn(begin, end, number) for each line of `text` split at "\n" (a text ending in "\n"
// has a last, empty line, as splitting does).
template <class F>
void for_each_line(std::string_view text, const std::stop_token& stop, F&& fn) {
  std::size_t begin = 0;
  int number = 1;
  for (;;) {
    if (number % LINES_BETWEEN_STOP_CHECKS == 0) throw_if_stopped(stop);
    const void* nl = std::memchr(text.data() + begin, '\n', text.size() - begin);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    fn(begin, end, number);
    if (!nl) return;
    begin = end + 1;
    ++number;
  }
}

// The cut at definition lines: a matching line starts a new block unless the block so far is
// only white space.
void split_structure(std::string_view text, Language lang, std::vector<detail::Span>& out, const std::stop_token& stop) {
  const std::size_t first = out.size();
  const LineTest test(lang);
  std::size_t block = 0;
  int block_line = 1;
  for_each_line(text, stop, [&](std::size_t begin, std::size_t end, int number) {
    if (begin > block && test.matches(text.substr(begin, end - begin)) && !is_blank(text.substr(block, begin - block))) {
      emit(text, block, begin, block_line, out);
      block = begin;
      block_line = number;
    }
  });
  emit(text, block, text.size(), block_line, out);
  if (out.size() - first <= 1 && cp_count(text) > STRUCTURE_MIN_CHARS) out.resize(first);
}

// Start of the last `n` code points of text[.., end) (the caller ensures there are that many).
std::size_t back_chars(std::string_view text, std::size_t end, std::size_t n) {
  std::size_t i = end;
  while (n > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --n;
  }
  return i;
}

// The cut by size. The running text is always a range of `text` followed by the "\n" that
// ended its last line, so it is kept as that range and its length in code points.
void split_size(std::string_view text, std::vector<detail::Span>& out, const std::stop_token& stop) {
  std::size_t run = 0;    // where the running text begins
  std::size_t chars = 0;  // its length, the "\n" after its last line included
  int run_line = 1;
  std::size_t last_end = 0;
  for_each_line(text, stop, [&](std::size_t begin, std::size_t end, int number) {
    chars += cp_count(text.substr(begin, end - begin)) + 1;
    last_end = end;
    if (chars < CHUNK_SIZE) return;
    emit(text, run, end, run_line, out);
    // Keep the last CHUNK_OVERLAP characters: the final "\n" and what precedes it. The first of
    // them lies on this line less the number of line breaks they hold before that "\n".
    run = back_chars(text, end, CHUNK_OVERLAP - 1);
    chars = CHUNK_OVERLAP;
    const auto breaks = static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(run),
                                                    text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    run_line = number - breaks;
  });
  emit(text, run, last_end, run_line, out);
}

std::vector<IndexChunk> to_chunks(std::string_view text, std::string_view rel_path,
                                  const std::vector<detail::Span>& spans) {
  std::vector<IndexChunk> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.push_back({std::string(rel_path), std::string(text.substr(s.begin, s.size)), s.start_line});
  return out;
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

namespace detail {

bool is_skip_dir(std::string_view name) { return member(SKIP_DIRS, name); }

bool read_regular_file(const std::string& path, std::string& bytes) {
  bytes.clear();
  if (has_nul(path)) return false;
  // Not blocking on open: a pipe must not hang the walk (it is refused just below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew meanwhile
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      bytes.clear();
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return true;
}

std::string md5_hex(std::string_view bytes) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md5 || EVP_Digest(bytes.data(), bytes.size(), digest, &len, md5, nullptr) != 1) return {};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return out;
}

void make_text(std::string& bytes) {
  // "\r\n" and a lone "\r" are line ends, read as "\n" (a text read, not a byte read).
  if (const void* cr = std::memchr(bytes.data(), '\r', bytes.size())) {
    std::size_t w = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
    for (std::size_t r = w; r < bytes.size(); ++r) {
      if (bytes[r] == '\r') {
        bytes[w++] = '\n';
        if (r + 1 < bytes.size() && bytes[r + 1] == '\n') ++r;
      } else {
        bytes[w++] = bytes[r];
      }
    }
    bytes.resize(w);
  }
  // Most text is ASCII: find the first byte that is not, eight at a time.
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == n) return;
  const std::string_view rest = std::string_view(bytes).substr(i);
  if (is_valid_utf8(rest)) return;
  std::string fixed = sanitize_utf8(rest);
  bytes.resize(i);
  bytes += fixed;
}

void cut_text(std::string_view text, std::string_view rel_path, std::vector<Span>& out, const std::stop_token& stop) {
  out.clear();
  if (is_blank(text)) return;
  const Language lang = language_of(rel_path);
  if (lang != Language::none) split_structure(text, lang, out, stop);
  if (out.empty()) split_size(text, out, stop);
}

std::string join(std::string_view root, std::string_view rel) {
  if (root.empty()) return std::string(rel);
  std::string out(root);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace detail

bool should_index(std::string_view rel_path) {
  std::string_view rest = rel_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (detail::is_skip_dir(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last_component(rel_path) == CACHE_FILE) return false;
  const std::string ext = extension(rel_path);
  if (ext.empty()) return true;
  return !member(SKIP_EXTS, ext) && member(CODE_EXTS, ext);
}

std::string file_hash(const std::string& path) {
  std::string bytes;
  return detail::read_regular_file(path, bytes) ? detail::md5_hex(bytes) : std::string();
}

std::vector<IndexChunk> chunk_file(const std::string& abs_path, const std::string& rel_path) {
  std::string text;
  if (!detail::read_regular_file(abs_path, text)) return {};
  detail::make_text(text);
  std::vector<detail::Span> spans;
  detail::cut_text(text, rel_path, spans, {});
  return to_chunks(text, rel_path, spans);
}

std::vector<IndexChunk> split_by_structure(std::string_view text, std::string_view rel_path) {
  const Language lang = language_of(rel_path);
  if (lang == Language::none) return {};
  std::string valid;  // the pattern matcher is handed well-formed UTF-8 only
  if (!is_valid_utf8(text)) text = valid = sanitize_utf8(text);
  std::vector<detail::Span> spans;
  if (!is_blank(text)) split_structure(text, lang, spans, {});
  return to_chunks(text, rel_path, spans);
}

}  // namespace tavio::rag
