// The project index: the walk, the pieces and their model, the cache file, updates and queries.
#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"
#include "rag/bm25.hpp"
#include "rag/internal.hpp"
#include "rag/rag.hpp"

namespace tavio::rag {
namespace {

using detail::Span;

constexpr std::size_t PIECES_BETWEEN_STOP_CHECKS = 256;

// A file's text as read; its pieces are ranges of it.
struct FileText {
  std::string path;
  std::string text;
};

struct Piece {
  std::shared_ptr<const FileText> file;  // none once removed
  std::string_view content;
  int start_line = 1;
  std::size_t chars = 0;
};

// Calls on_file(absolute path, relative path) for every file that should be indexed, top-down
// in the order the file system lists entries: a folder's files, then its folders one by one.
// Folders named in SKIP_DIRS or beginning with "." are not entered, links to folders are not
// followed, and only regular files (or links to them) are passed on.
template <class F>
void walk(const std::string& dir, const std::string& rel, const std::stop_token& stop, F& on_file) {
  throw_if_stopped(stop);
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return;  // unreadable folders are passed over
  std::vector<std::string> files, folders;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st {};
      const std::string path = detail::join(dir, name);
      if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_LNK) type = (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) files.emplace_back(name);
    if (type == DT_DIR) folders.emplace_back(name);
  }
  ::closedir(d);
  const auto child = [&rel](const std::string& name) { return rel.empty() ? name : rel + '/' + name; };
  for (const auto& name : files) {
    const std::string child_rel = child(name);
    if (should_index(child_rel)) on_file(detail::join(dir, name), child_rel);
  }
  for (const auto& name : folders) {
    if (name[0] == '.' || detail::is_skip_dir(name)) continue;
    walk(detail::join(dir, name), child(name), stop, on_file);
  }
}

// `rel` as a clean path below the project root ("a/./b" is "a/b"; an absolute path inside
// `root` is made relative); empty when it does not lie below the root.
std::string clean_relative(std::string_view root, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || rel.size() <= root.size() || rel.substr(0, root.size()) != root || rel[root.size()] != '/') {
      return {};
    }
    rel.remove_prefix(root.size() + 1);
  }
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Whether a component of the project root itself is a skipped folder name: a project kept below
// a folder named build, dist, target, ... indexes nothing.
bool root_is_skipped(std::string_view root) {
  while (!root.empty()) {
    const std::size_t slash = root.find('/');
    if (detail::is_skip_dir(root.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    root.remove_prefix(slash + 1);
  }
  return false;
}

// "--- path:line ---\ncontent" and its length in characters.
std::size_t rendered_chars(const Piece& p) {
  return 4 + cp_count(p.file->path) + 1 + std::to_string(p.start_line).size() + 4 + 1 + p.chars;
}

}  // namespace

// The pieces, their model and the recorded hashes. A build fills a fresh one and swaps it in.
struct ProjectRAG::Impl {
  std::string root;
  std::string cache_path;
  bool root_skipped = false;  // see root_is_skipped()

  std::vector<Piece> pieces;  // by model id: index order; removed pieces wait for compact()
  std::size_t live = 0;
  std::size_t total_chars = 0;
  std::size_t total_bytes = 0;  // of the live pieces' content
  std::unordered_map<std::string, std::string> file_hashes;
  std::unordered_map<std::string, std::vector<Bm25::DocId>> ids_by_path;
  Bm25 bm25;
  bool model = false;

  void clear_index() {
    pieces.clear();
    live = total_chars = total_bytes = 0;
    file_hashes.clear();
    ids_by_path.clear();
    bm25 = Bm25();
    model = false;
  }

  void swap_index(Impl& other) {
    std::swap(pieces, other.pieces);
    std::swap(live, other.live);
    std::swap(total_chars, other.total_chars);
    std::swap(total_bytes, other.total_bytes);
    std::swap(file_hashes, other.file_hashes);
    std::swap(ids_by_path, other.ids_by_path);
    std::swap(bm25, other.bm25);
    std::swap(model, other.model);
  }

  void add_piece(const std::shared_ptr<const FileText>& file, std::string_view content, int start_line,
                 std::size_t chars) {
    const Bm25::DocId id = bm25.add(content);
    pieces.push_back({file, content, start_line, chars});
    ids_by_path[file->path].push_back(id);
    ++live;
    total_chars += chars;
    total_bytes += content.size();
  }

  void add_file(const std::shared_ptr<const FileText>& file, const std::vector<Span>& spans,
                const std::stop_token& stop) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i % PIECES_BETWEEN_STOP_CHECKS == PIECES_BETWEEN_STOP_CHECKS - 1) throw_if_stopped(stop);
      add_piece(file, std::string_view(file->text).substr(spans[i].begin, spans[i].size), spans[i].start_line,
                spans[i].chars);
    }
  }

  void remove_path(const std::string& path) {
    const auto it = ids_by_path.find(path);
    if (it == ids_by_path.end()) return;
    for (const Bm25::DocId id : it->second) {
      bm25.remove(id);
      total_chars -= pieces[id].chars;
      total_bytes -= pieces[id].content.size();
      pieces[id] = Piece{};
      --live;
    }
    ids_by_path.erase(it);
    // Once removed pieces outnumber the live ones, renumber: the cost is spread over them.
    if (pieces.size() - live > live) compact();
  }

  void compact() {
    bm25.compact();
    std::erase_if(pieces, [](const Piece& p) { return !p.file; });
    ids_by_path.clear();
    for (std::size_t id = 0; id < pieces.size(); ++id) {
      ids_by_path[pieces[id].file->path].push_back(static_cast<Bm25::DocId>(id));
    }
  }

  // Reads, hashes and cuts one file; false when it cannot be read.
  bool read_file(const std::string& abs, const std::string& rel, std::shared_ptr<FileText>& file, std::string& hash,
                 std::vector<Span>& spans, const std::stop_token& stop) const {
    file = std::make_shared<FileText>();
    file->path = rel;
    if (!detail::read_regular_file(abs, file->text)) return false;
    hash = detail::md5_hex(file->text);
    detail::make_text(file->text);
    detail::cut_text(file->text, rel, spans, stop);
    return true;
  }

  template <class F>
  void for_each_live(F&& fn) const {
    for (const Piece& p : pieces) {
      if (p.file) fn(p);
    }
  }

  // The cache file's text, written straight from the pieces (no json value in between): the
  // same bytes dump_ascii gives for {"file_hashes": {...}, "chunks": [{"path", "content",
  // "start_line"}, ...]}.
  std::string cache_text(const std::vector<std::pair<std::string, std::string>>& hashes,
                         const std::stop_token& stop) const {
    std::string out;
    out.reserve(total_bytes + pieces.size() * 48 + hashes.size() * 64 + 64);
    out += "{\"file_hashes\":{";
    bool first = true;
    for (const auto& [path, hash] : hashes) {
      if (!first) out += ',';
      first = false;
      append_json_string_ascii(out, path);
      out += ':';
      append_json_string_ascii(out, hash);
    }
    out += "},\"chunks\":[";
    first = true;
    std::size_t n = 0;
    for_each_live([&](const Piece& p) {
      if (++n % PIECES_BETWEEN_STOP_CHECKS == 0) throw_if_stopped(stop);
      out += first ? "{\"path\":" : ",{\"path\":";
      first = false;
      append_json_string_ascii(out, p.file->path);
      out += ",\"content\":";
      append_json_string_ascii(out, p.content);
      out += ",\"start_line\":";
      out += std::to_string(p.start_line);
      out += '}';
    });
    out += "]}";
    return out;
  }
};

ProjectRAG::ProjectRAG(std::string project_path) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(project_path);
  impl_->cache_path = detail::join(impl_->root, CACHE_FILE);
  impl_->root_skipped = root_is_skipped(impl_->root);
}

ProjectRAG::~ProjectRAG() = default;
ProjectRAG::ProjectRAG(ProjectRAG&&) noexcept = default;
ProjectRAG& ProjectRAG::operator=(ProjectRAG&&) noexcept = default;

const std::string& ProjectRAG::project_path() const { return impl_->root; }

std::size_t ProjectRAG::build_index(std::stop_token stop) {
  throw_if_stopped(stop);
  Impl fresh;
  std::vector<std::pair<std::string, std::string>> hashes;  // in walk order, for the cache file
  std::shared_ptr<FileText> file;
  std::string hash;
  std::vector<Span> spans;
  auto on_file = [&](const std::string& abs, const std::string& rel) {
    throw_if_stopped(stop);
    if (!fresh.read_file(abs, rel, file, hash, spans, stop) || spans.empty()) return;
    fresh.add_file(file, spans, stop);
    hashes.emplace_back(rel, hash);
  };
  if (!impl_->root_skipped) walk(impl_->root, std::string(), stop, on_file);
  fresh.model = fresh.live > 0;
  fresh.file_hashes.reserve(hashes.size());
  for (const auto& [path, h] : hashes) fresh.file_hashes.emplace(path, h);

  const std::string text = fresh.cache_text(hashes, stop);
  throw_if_stopped(stop);
  impl_->swap_index(fresh);
  if (const std::error_code ec = write_file_safely(impl_->cache_path, text)) {
    LOG_WARN("RAG: failed to save cache: {}", ec.message());
  }
  LOG_INFO("RAG: indexed {} files, {} chunks", impl_->file_hashes.size(), impl_->live);
  return impl_->live;
}

bool ProjectRAG::load_cache(std::stop_token stop) {
  throw_if_stopped(stop);
  std::string bytes;
  if (!detail::read_regular_file(impl_->cache_path, bytes)) return false;
  const json cache = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  bytes = std::string();
  if (!cache.is_object()) return false;
  const auto chunks_it = cache.find("chunks");
  if (chunks_it == cache.end() || !chunks_it->is_array()) return false;
  static const json NO_HASHES = json::object();
  const auto hashes_it = cache.find("file_hashes");
  const json& hashes = hashes_it == cache.end() ? NO_HASHES : *hashes_it;
  if (!hashes.is_object()) return false;
  for (const json& c : *chunks_it) {
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string() || !c.contains("content") ||
        !c["content"].is_string() || !c.contains("start_line") || !c["start_line"].is_number_integer()) {
      return false;
    }
  }

  for (auto it = hashes.begin(); it != hashes.end(); ++it) {
    throw_if_stopped(stop);
    if (!it.value().is_string()) return false;
    const std::string abs = detail::join(impl_->root, it.key());
    struct stat st {};
    if (has_nul(abs) || ::stat(abs.c_str(), &st) != 0) return false;
    if (file_hash(abs) != it.value().get_ref<const std::string&>()) return false;
  }

  // Consecutive pieces of one path share one text.
  Impl fresh;
  const json& chunks = *chunks_it;
  for (std::size_t i = 0; i < chunks.size();) {
    throw_if_stopped(stop);
    auto file = std::make_shared<FileText>();
    file->path = chunks[i]["path"].get<std::string>();
    std::vector<std::pair<std::size_t, int>> starts;  // offset into the text, start line
    std::size_t j = i;
    for (; j < chunks.size() && chunks[j]["path"].get_ref<const std::string&>() == file->path; ++j) {
      starts.emplace_back(file->text.size(), static_cast<int>(chunks[j]["start_line"].get<std::int64_t>()));
      file->text += chunks[j]["content"].get_ref<const std::string&>();
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : file->text.size();
      const std::string_view content = std::string_view(file->text).substr(starts[k].first, end - starts[k].first);
      fresh.add_piece(file, content, starts[k].second, cp_count(content));
    }
    i = j;
  }
  for (auto it = hashes.begin(); it != hashes.end(); ++it) {
    fresh.file_hashes.emplace(it.key(), it.value().get<std::string>());
  }
  fresh.model = fresh.live > 0;
  impl_->swap_index(fresh);
  LOG_INFO("RAG: loaded cache, {} chunks", impl_->live);
  return true;
}

void ProjectRAG::update_file(const std::string& rel_path) {
  Impl& x = *impl_;
  if (!x.model) return;
  const std::string rel = clean_relative(x.root, rel_path);
  if (rel.empty()) return;  // not below the project root: never indexed
  x.remove_path(rel);
  const std::string abs = detail::join(x.root, rel);
  struct stat st {};
  if (x.root_skipped || !should_index(rel) || has_nul(abs) || ::stat(abs.c_str(), &st) != 0) {
    x.file_hashes.erase(rel);
    return;
  }
  // Something that exists but cannot be read as a file (a folder, a pipe) is recorded with an
  // empty hash and gives no pieces.
  std::shared_ptr<FileText> file;
  std::string hash;
  std::vector<Span> spans;
  if (x.read_file(abs, rel, file, hash, spans, {})) x.add_file(file, spans, {});
  x.file_hashes[rel] = hash;
}

std::string ProjectRAG::query(std::string_view prompt, long long max_chars) const {
  const Impl& x = *impl_;
  if (!x.model || x.live == 0) return {};
  Bm25::Ranking ranking = x.bm25.rank(prompt);
  std::vector<const Piece*> taken;
  long long total = 0;
  Bm25::DocId id;
  double score;
  while (ranking.next(id, score)) {
    const Piece& p = x.pieces[id];
    const auto chars = static_cast<long long>(rendered_chars(p));
    if (total + chars > max_chars) break;
    total += chars;
    taken.push_back(&p);
  }
  if (taken.empty()) return {};
  std::set<std::string_view> paths;
  for (const Piece* p : taken) paths.insert(p->file->path);
  std::string out = "[RAG: " + std::to_string(taken.size()) + " chunks from " + std::to_string(paths.size()) + " files]";
  for (const Piece* p : taken) {
    out += "\n\n--- ";
    out += p->file->path;
    out += ':';
    out += std::to_string(p->start_line);
    out += " ---\n";
    out += p->content;
  }
  return out;
}

RagStats ProjectRAG::stats() const { return {impl_->file_hashes.size(), impl_->live, impl_->model}; }

std::vector<IndexChunk> ProjectRAG::chunks() const {
  std::vector<IndexChunk> out;
  out.reserve(impl_->live);
  impl_->for_each_live([&](const Piece& p) { out.push_back({p.file->path, std::string(p.content), p.start_line}); });
  return out;
}

std::vector<ScoredChunk> ProjectRAG::top(std::string_view prompt, std::size_t k) const {
  const Impl& x = *impl_;
  std::vector<ScoredChunk> out;
  if (!x.model || x.live == 0) return out;
  Bm25::Ranking ranking = x.bm25.rank(prompt);
  Bm25::DocId id;
  double score;
  while (out.size() < k && ranking.next(id, score)) {
    const Piece& p = x.pieces[id];
    out.push_back({{p.file->path, std::string(p.content), p.start_line}, score});
  }
  return out;
}

std::size_t ProjectRAG::total_chars() const { return impl_->total_chars; }

}  // namespace tavio::rag
