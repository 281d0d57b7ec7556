// The grep_search tool: candidates from the glob engine, searched in parallel, reported in the
// order of the walk exactly as a one-file-at-a-time search would.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/utf8.hpp"
#include "tools/glob.hpp"
#include "tools/internal.hpp"
#include "tools/line_matcher.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {
namespace {

constexpr std::size_t MAX_HITS = 50;
constexpr std::size_t HIT_TEXT_LIMIT = 150;
constexpr unsigned MAX_WORKERS = 8;

// Reads a whole file into `buf`; false when it cannot be opened or read.
bool read_into(const std::string& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  buf.resize(size + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() * 2 + 4096);
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  return true;
}

// Valid UTF-8, checking eight ASCII bytes at a time first.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || is_valid_utf8(s.substr(i));
}

struct Searcher {
  const LineMatcher& matcher;
  std::string root;  // resolved

  // The hits of one file, at most MAX_HITS.
  std::vector<std::string> search_file(const std::string& path, LineMatcher::Scratch& scratch, std::string& buf) const {
    std::vector<std::string> hits;
    if (!read_into(path, buf)) return hits;
    std::string converted;
    std::string_view text = buf;
    if (!valid_utf8(text)) {
      converted = sanitize_utf8(text);
      text = converted;
    }
    if (std::memchr(text.data(), '\r', text.size())) {
      converted = universal_newlines(std::string(text));
      text = converted;
    }
    std::string rel;
    matcher.search(text, scratch, MAX_HITS, [&](std::size_t line_no, std::string_view line) {
      if (rel.empty()) rel = relative_path(path, root);
      std::string h = rel;
      h += ':';
      h += std::to_string(line_no);
      h += ": ";
      h += cp_prefix(rstrip_space(line), HIT_TEXT_LIMIT);
      hits.push_back(std::move(h));
      return true;
    });
    return hits;
  }

  std::vector<std::string> run(const std::vector<std::string>& files) const {
    const std::size_t n = files.size();
    std::vector<std::vector<std::string>> results(n);
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = n < 16 ? 1u : static_cast<unsigned>(std::min<std::size_t>({hw, MAX_WORKERS, n}));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<char> done(n, 0);
    std::size_t frontier = 0, found = 0;  // files [0, frontier) are done and hold `found` hits
    const auto work = [&] {
      LineMatcher::Scratch scratch(matcher);
      std::string buf;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n) break;
        results[i] = search_file(files[i], scratch, buf);
        const std::lock_guard<std::mutex> lock(mu);
        done[i] = 1;
        while (frontier < n && done[frontier]) found += results[frontier++].size();
        if (found >= MAX_HITS) stop = true;
      }
    };
    if (workers == 1) {
      work();
    } else {
      std::vector<std::thread> pool;
      for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
      for (auto& t : pool) t.join();
    }

    std::vector<std::string> hits;
    for (std::size_t i = 0; i < n && hits.size() < MAX_HITS; ++i) {
      for (auto& h : results[i]) {
        if (hits.size() == MAX_HITS) break;
        hits.push_back(std::move(h));
      }
    }
    return hits;
  }
};

}  // namespace

std::string tool_grep_search(const json& args, const std::string& root) {
  const std::optional<std::string> pattern_arg = string_arg(args, "pattern");
  if (!pattern_arg) throw std::runtime_error("missing argument 'pattern'");
  const std::string& pattern = *pattern_arg;
  const std::string search = validate_path(string_arg(args, "path").value_or(root), root);
  const std::string glob = string_arg(args, "glob").value_or("**/*");
  const std::string real_root = resolved_root(root);
  const std::string no_match = "No matches found for '" + pattern + "'";

  std::vector<std::string> files;
  const auto consider = [&](GlobEntry&& e) {
    if (!e.is_file || contains_skip_dir(e.path)) return;
    if (!e.confined) {
      try {
        validate_path(e.path, real_root);
      } catch (const PathError&) {
        return;
      }
    }
    files.push_back(std::move(e.path));
  };
  struct stat st {};
  if (::stat(search.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    consider(GlobEntry{search, false, true, true});
  } else {
    GlobOptions options;
    options.root = real_root;
    options.skip_dir = [](const std::string& p) { return contains_skip_dir(p); };
    if (glob.starts_with('/') || !contains_skip_dir(search)) glob_walk(search, glob, options, consider);
  }
  if (files.empty()) return no_match;

  const std::unique_ptr<LineMatcher> matcher = LineMatcher::compile(pattern);
  if (!matcher) return no_match;
  const std::vector<std::string> hits = Searcher{*matcher, real_root}.run(files);
  if (hits.empty()) return no_match;
  std::string out = "Found " + std::to_string(hits.size()) + " match(es):";
  for (const auto& h : hits) out += "\n" + h;
  return out;
}

}  // namespace tavio::tools::detail
