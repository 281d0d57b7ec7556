#pragma once
// The project retrieval index: a keyword index (BM25) over the text files of one project
// folder, cut into pieces, kept on disk in the project's cache file so a later session can
// reuse it while nothing changed.
//
// Every function here is a plain blocking call (a build reads the whole project); callers
// run them off the event loop. An object is not synchronised: use it from one thread at a time.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::rag {

// One piece of one project file.
struct IndexChunk {
  std::string path;     // relative to the project root, "/"-separated
  std::string content;  // trimmed of white space; never empty
  int start_line = 1;   // 1-based line of the file on which the piece starts

  bool operator==(const IndexChunk&) const = default;
};

inline constexpr std::string_view CACHE_FILE = ".tavio-rag-cache.json";
inline constexpr std::size_t CHUNK_SIZE = 600;     // characters
inline constexpr std::size_t CHUNK_OVERLAP = 100;  // characters
inline constexpr long long DEFAULT_QUERY_CHARS = 30000;

// Whether the file at `rel_path` (relative to the project root) is indexed: no component may be
// a skipped folder name (dist, build, node_modules, .git, ...), and its extension (from the last
// "." of the name, lower-cased; leading dots do not count, so ".env" has none) must be empty or
// a known text extension.
bool should_index(std::string_view rel_path);

// MD5 of the file's bytes as 32 lower-case hex digits; empty when it cannot be read.
std::string file_hash(const std::string& path);

// The pieces of a file: read as UTF-8 text (undecodable bytes as U+FFFD, "\r\n" and a lone "\r"
// as "\n"); .php, .py, .js and .ts
// files are cut at definition lines when that gives more than one block (or the text is at most
// 1,200 characters), everything else by size: pieces of about CHUNK_SIZE characters overlapping
// by CHUNK_OVERLAP. A file that cannot be read, is not a regular file, or holds only white
// space gives none.
std::vector<IndexChunk> chunk_file(const std::string& abs_path, const std::string& rel_path);

// The cut at definition lines alone; no pieces for other extensions, or when it gives at most
// one block of a text longer than 1,200 characters.
std::vector<IndexChunk> split_by_structure(std::string_view text, std::string_view rel_path);

struct RagStats {
  std::size_t files = 0;   // files recorded with their hash
  std::size_t chunks = 0;  // pieces
  bool indexed = false;    // a ranking model exists (built or loaded with pieces)
};

// A piece and its score against a prompt.
struct ScoredChunk {
  IndexChunk chunk;
  double score = 0;
};

class ProjectRAG {
 public:
  // An empty index over `project_path` (an empty path walks nothing and keeps its cache file
  // in the working directory). Reads nothing.
  explicit ProjectRAG(std::string project_path);
  ~ProjectRAG();
  ProjectRAG(ProjectRAG&&) noexcept;
  ProjectRAG& operator=(ProjectRAG&&) noexcept;

  // Reads the whole project again and writes the cache file; returns the number of pieces.
  // Throws Cancelled when `stop` is requested; the index and the cache file are then unchanged.
  std::size_t build_index(std::stop_token stop = {});

  // Takes the index from the cache file when it is whole and every file it lists still has the
  // recorded hash; false otherwise (the index is then unchanged). Files added since do not
  // count. Throws Cancelled when `stop` is requested, leaving the index unchanged.
  bool load_cache(std::stop_token stop = {});

  // Re-reads one file after it was written or deleted (no-op before a build or load). Its
  // pieces go to the end of the index. The cache file is not rewritten.
  void update_file(const std::string& rel_path);

  // The best pieces for `prompt` as one text block ("[RAG: N chunks from M files]", then the
  // pieces as "--- path:line ---" and their text), within `max_chars` characters of pieces;
  // empty when nothing relevant fits.
  std::string query(std::string_view prompt, long long max_chars = DEFAULT_QUERY_CHARS) const;

  RagStats stats() const;

  // For the hybrid retrieval: the pieces in index order, and the first `k` pieces scoring above
  // 0 (best first, equal scores in index order).
  std::vector<IndexChunk> chunks() const;
  std::vector<ScoredChunk> top(std::string_view prompt, std::size_t k) const;
  // Characters over all pieces' content.
  std::size_t total_chars() const;

  const std::string& project_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavio::rag
