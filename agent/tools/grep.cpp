// The grep_search tool: candidates from the glob engine, searched in parallel, reported in the
// order of the walk exactly as a one-file-at-a-time search would.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/utf8.hpp"  // cp_prefix
#include "tools/glob.hpp"
#include "tools/internal.hpp"
#include "tools/line_matcher.hpp"
#include "tools/tools.hpp"

namespace tavio::tools::detail {
namespace {

constexpr std::size_t MAX_HITS = 50;
constexpr std::size_t HIT_TEXT_LIMIT = 150;
constexpr unsigned MAX_WORKERS = 8;

// What the last search took on, for last_grep_counts().
std::atomic<std::size_t> last_found{0}, last_read{0};

// The first read of a file asks for this much; most source files fit, so their size is never asked.
constexpr std::size_t FIRST_READ = 256 * 1024;

// A worker's buffers, reused from file to file.
struct FileBuffers {
  ByteBuffer bytes;
  ByteBuffer text;
};

// A file to search: its path, and the directory it was listed in when that is still open.
struct FileToSearch {
  std::string path;
  std::shared_ptr<const DirHandle> dir;
};

// Reads a whole file into `buf`; its length, or -1 when it cannot be opened or read. Opened
// relative to its directory when that is at hand, which spares the system the path's lookup.
ssize_t read_file(const FileToSearch& file, ByteBuffer& buf) {
  const char* name = file.path.c_str() + file.path.rfind('/') + 1;
  const int fd = file.dir ? ::openat(file.dir->fd(), name, O_RDONLY | O_CLOEXEC)
                          : ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  buf.reserve(FIRST_READ, 0);
  std::size_t got = 0;
  bool sized = false;
  for (;;) {
    if (got == buf.capacity()) {
      // A big file: one look at its size saves growing the buffer step by step.
      std::size_t want = got * 2;
      struct stat st {};
      if (!sized && ::fstat(fd, &st) == 0 && st.st_size > 0) {
        want = std::max(want, static_cast<std::size_t>(st.st_size) + 1);
      }
      sized = true;
      buf.reserve(want, got);
    }
    const ssize_t r = ::read(fd, buf.data() + got, buf.capacity() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

// The hits of one file, at most MAX_HITS; a file that cannot be read has none.
std::vector<std::string> search_file(const LineMatcher& matcher, const std::string& root, const FileToSearch& file,
                                     LineMatcher::Scratch& scratch, FileBuffers& buf) {
  const std::string& path = file.path;
  std::vector<std::string> hits;
  const ssize_t size = read_file(file, buf.bytes);
  if (size < 0) return hits;
  const std::string_view raw(buf.bytes.data(), static_cast<std::size_t>(size));
  std::string_view text = raw;
  const std::size_t unchanged = unchanged_prefix(raw);
  if (unchanged < raw.size()) {
    // Binary files mostly: converting them costs more than asking the raw bytes first.
    if (!matcher.may_match_bytes(raw, scratch)) return hits;
    text = matcher_text(raw, unchanged, buf.text);
  }
  std::string rel;
  const auto on_hit = [&](std::size_t line_no, std::string_view line) {
    if (rel.empty()) rel = relative_path(path, root);
    std::string h = rel;
    h += ':';
    h += std::to_string(line_no);
    h += ": ";
    h += cp_prefix(rstrip_space(line), HIT_TEXT_LIMIT);
    hits.push_back(std::move(h));
    return true;
  };
  matcher.search(text, scratch, MAX_HITS, std::ref(on_hit));  // by reference: no allocation per file
  return hits;
}

// Files are added in walk order while workers search them; the hits are collected in that
// order, and the work stops once the files searched so far in order hold MAX_HITS hits. The
// walk waits while many files wait for a worker, which bounds the directories kept open for
// them; once it is over, the walking thread searches too.
class ParallelSearch {
 public:
  ParallelSearch(const LineMatcher& matcher, std::string root) : matcher_(matcher), root_(std::move(root)) {}
  ~ParallelSearch() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    more_.notify_all();
    finish_workers();
  }
  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;

  void add(FileToSearch file) {
    std::unique_lock<std::mutex> lock(mu_);
    files_.push_back(std::move(file));
    results_.emplace_back();
    done_.push_back(0);
    const std::size_t pending = files_.size() - next_;
    if (workers_.empty()) {
      if (files_.size() < START_WORKERS_AT) return;
      lock.unlock();
      start_workers();
    } else if (pending > MAX_PENDING) {
      room_.wait(lock, [&] { return stop_ || files_.size() - next_ <= MAX_PENDING / 2; });
      lock.unlock();
    } else {
      lock.unlock();
    }
    more_.notify_one();
  }

  bool enough() const { return stop_.load(std::memory_order_relaxed); }

  // Waits for the search and returns the first MAX_HITS hits in walk order.
  std::vector<std::string> finish() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      walk_done_ = true;
    }
    more_.notify_all();
    {
      Worker walker(matcher_);
      work(walker);  // this thread helps with what is left
    }
    finish_workers();
    last_found.store(files_.size(), std::memory_order_relaxed);
    last_read.store(next_, std::memory_order_relaxed);
    std::vector<std::string> hits;
    for (auto& file_hits : results_) {
      for (auto& h : file_hits) {
        if (hits.size() == MAX_HITS) return hits;
        hits.push_back(std::move(h));
      }
    }
    return hits;
  }

 private:
  static constexpr std::size_t START_WORKERS_AT = 16;
  static constexpr std::size_t MAX_PENDING = 256;

  // One thread's match state and buffers.
  struct Worker {
    explicit Worker(const LineMatcher& m) : scratch(m) {}
    LineMatcher::Scratch scratch;
    FileBuffers buf;
  };

  void start_workers() {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < std::min(hw, MAX_WORKERS); ++w) {
      workers_.emplace_back([this] {
        Worker worker(matcher_);
        work(worker);
      });
    }
  }

  void finish_workers() {
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  void work(Worker& worker) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return stop_ || next_ < files_.size() || walk_done_; });
      if (!search_next(lock, worker)) return;
    }
  }

  // Searches the next file, if there is one to search: false when not. Called and returns with
  // `lock` held; the file is searched without it.
  bool search_next(std::unique_lock<std::mutex>& lock, Worker& worker) {
    if (stop_ || next_ >= files_.size()) return false;
    const std::size_t i = next_++;
    if (files_.size() - next_ == MAX_PENDING / 2) room_.notify_one();
    FileToSearch file = std::move(files_[i]);
    lock.unlock();
    std::vector<std::string> hits = search_file(matcher_, root_, file, worker.scratch, worker.buf);
    file.dir = nullptr;  // the directory may close, outside the lock
    lock.lock();
    results_[i] = std::move(hits);
    done_[i] = 1;
    while (frontier_ < done_.size() && done_[frontier_]) found_ += results_[frontier_++].size();
    if (found_ >= MAX_HITS) {
      stop_ = true;
      more_.notify_all();
      room_.notify_all();
    }
    return true;
  }

  const LineMatcher& matcher_;
  const std::string root_;
  std::mutex mu_;
  std::condition_variable more_;  // files to search, or the end
  std::condition_variable room_;  // few files waiting, or the end
  std::vector<FileToSearch> files_;
  std::vector<std::vector<std::string>> results_;
  std::vector<char> done_;
  std::size_t next_ = 0;      // the next file to search
  std::size_t frontier_ = 0;  // files [0, frontier_) are searched and hold found_ hits
  std::size_t found_ = 0;
  bool walk_done_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace

GrepCounts last_grep_counts() {
  return {last_found.load(std::memory_order_relaxed), last_read.load(std::memory_order_relaxed)};
}

std::string tool_grep_search(const json& args, const std::string& root) {
  const std::optional<std::string> pattern_arg = string_arg(args, "pattern");
  if (!pattern_arg) throw std::runtime_error("missing argument 'pattern'");
  const std::string& pattern = *pattern_arg;
  const std::string search = validate_path(string_arg(args, "path").value_or(root), root);
  const std::string glob = string_arg(args, "glob").value_or("**/*");
  const std::string real_root = resolved_root(root);
  const std::string no_match = "No matches found for '" + pattern + "'";

  const std::unique_ptr<LineMatcher> matcher = LineMatcher::compile(pattern);
  if (!matcher) return no_match;
  ParallelSearch search_files(*matcher, real_root);
  const auto consider = [&](GlobEntry&& e) {
    if (!e.is_file || contains_skip_dir(e.path)) return;
    if (!e.confined) {
      try {
        validate_path(e.path, real_root);
      } catch (const PathError&) {
        return;
      }
    }
    search_files.add(FileToSearch{std::move(e.path), std::move(e.dir)});
  };
  struct stat st {};
  if (::stat(search.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    consider(GlobEntry{search, false, true, true});
  } else {
    GlobOptions options;
    options.root = real_root;
    options.skip_dir = [](const std::string& p) { return contains_skip_dir(p); };
    options.stop = [&] { return search_files.enough(); };
    options.keep_dirs = true;
    if (glob.starts_with('/') || !contains_skip_dir(search)) glob_walk(search, glob, options, consider);
  }
  const std::vector<std::string> hits = search_files.finish();
  if (hits.empty()) return no_match;
  std::string out = "Found " + std::to_string(hits.size()) + " match(es):";
  for (const auto& h : hits) out += "\n" + h;
  return out;
}

}  // namespace tavio::tools::detail
