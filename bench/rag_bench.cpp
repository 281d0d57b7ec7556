// The project retrieval index timed on a real project, for bench/rag_bench.sh:
//   rag_bench PROJECT QUERIES OUT_DIR RUNS
// Times, each the median of RUNS runs (one warm-up first):
//   read      the walk and a plain read of every file the index takes (the floor of a build)
//   hash      the same plus the MD5 of each file
//   chunk     the same plus the cut into pieces
//   build     ProjectRAG::build_index, the cache file written
//   load      ProjectRAG::load_cache (every listed file hashed again)
//   query     every line of QUERIES through ProjectRAG::query, repeated for at least 0.3 s
//   update    update_file after one file changed: one of the median size, and the largest
// and writes OUT_DIR/bench.json with the timings, the answers and each query's ten best
// pieces, for the comparison with bench/rag_reference.py.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "rag/rag.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavio::json;
using namespace tavio::rag;

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

// {"wall": median wall seconds, "cpu": median CPU seconds (user + system)} of `runs` runs after
// a warm-up. Other programs on a busy machine stretch wall time; CPU time is what this one spent.
json median_of(int runs, const std::function<void()>& fn) {
  fn();  // warm-up
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const double c = cpu_now();
    wall.push_back(seconds_of(fn));
    cpu.push_back(cpu_now() - c);
  }
  return {{"wall", median(wall)}, {"cpu", median(cpu)}};
}

// The files a build takes, in its order: a folder's files, then its folders; skipped and dot
// folders not entered, links to folders not followed.
void walk(const std::string& dir, const std::string& rel, std::vector<std::pair<std::string, std::string>>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> files, folders;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) folders.push_back(name);
    else if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)))
      files.push_back(name);
  }
  ::closedir(d);
  for (const auto& f : files) {
    const std::string r = rel.empty() ? f : rel + "/" + f;
    if (should_index(r)) out.emplace_back(dir + "/" + f, r);
  }
  for (const auto& f : folders) {
    static const std::vector<std::string> skip = {"dist", "build", "target", "vendor", "__pycache__",
                                                  "node_modules", ".git", ".idea", ".venv", ".cache"};
    if (f[0] == '.' || std::find(skip.begin(), skip.end(), f) != skip.end()) continue;
    walk(dir + "/" + f, rel.empty() ? f : rel + "/" + f, out);
  }
}

std::string read_all(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0) bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  ssize_t r;
  while (got < bytes.size() && (r = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0) got += static_cast<std::size_t>(r);
  bytes.resize(got);
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: rag_bench PROJECT QUERIES OUT_DIR RUNS\n");
    return 2;
  }
  const std::string project = argv[1], out_dir = argv[3];
  const int runs = std::max(1, std::atoi(argv[4]));
  std::vector<std::string> queries;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t") != std::string::npos) queries.push_back(line);
    }
  }
  json result = json::object();

  std::vector<std::pair<std::string, std::string>> files;
  std::size_t bytes = 0;
  result["read_s"] = median_of(runs, [&] {
    files.clear();
    walk(project, "", files);
    bytes = 0;
    for (const auto& f : files) bytes += read_all(f.first).size();
  });
  result["read_files"] = files.size();
  result["read_bytes"] = bytes;
  std::size_t digests = 0;
  result["hash_s"] = median_of(runs, [&] {
    std::vector<std::pair<std::string, std::string>> fs;
    walk(project, "", fs);
    for (const auto& f : fs) digests += file_hash(f.first).size();
  });
  std::size_t pieces = 0;
  result["chunk_s"] = median_of(runs, [&] {
    std::vector<std::pair<std::string, std::string>> fs;
    walk(project, "", fs);
    pieces = 0;
    for (const auto& f : fs) pieces += chunk_file(f.first, f.second).size();
  });

  ProjectRAG rag(project);
  result["build_s"] = median_of(runs, [&] {
    ProjectRAG fresh(project);
    fresh.build_index();
    rag = std::move(fresh);
  });
  result["pieces"] = rag.stats().chunks;
  result["files"] = rag.stats().files;
  result["load_s"] = median_of(runs, [&] {
    ProjectRAG loaded(project);
    if (!loaded.load_cache()) std::fprintf(stderr, "the cache did not load\n");
  });

  json answers = json::object(), top = json::object();
  for (const auto& q : queries) {
    answers[q] = rag.query(q);
    json best = json::array();
    for (const auto& s : rag.top(q, 10)) best.push_back({s.chunk.path, s.chunk.start_line, s.score});
    top[q] = std::move(best);
  }
  int rounds = 0;
  const double cpu_start = cpu_now();
  const double all = seconds_of([&] {
    const auto start = Clock::now();
    do {
      for (const auto& q : queries) {
        if (rag.query(q).size() == 1) std::puts("");  // keeps the call
      }
      ++rounds;
    } while (std::chrono::duration<double>(Clock::now() - start).count() < 0.3);
  });
  result["query_s"] = {{"wall", all / rounds}, {"cpu", (cpu_now() - cpu_start) / rounds}};
  result["queries"] = queries.size();

  // A file of the median size and the largest file, each changed back and forth.
  std::vector<std::pair<std::size_t, std::string>> by_size;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.first.c_str(), &st) == 0) by_size.emplace_back(static_cast<std::size_t>(st.st_size), f.second);
  }
  std::sort(by_size.begin(), by_size.end());
  bool same = true;
  for (const auto& [key, pick] : {std::pair{"update_median", by_size[by_size.size() / 2]}, std::pair{"update_largest", by_size.back()}}) {
    const std::string path = project + "/" + pick.second;
    const std::string original = read_all(path);
    std::vector<double> wall, cpu;
    for (int i = 0; i < std::max(runs, 5) * 2 + 1; ++i) {
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << original << (i % 2 ? "" : "\n# changed by the benchmark\n");
      }
      const double c = cpu_now();
      wall.push_back(seconds_of([&] { rag.update_file(pick.second); }));
      cpu.push_back(cpu_now() - c);
    }
    result[key] = {{"wall", median(wall)}, {"cpu", median(cpu)}, {"file", pick.second}, {"bytes", pick.first}};
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << original;
    }
    rag.update_file(pick.second);
    // After the round trip the index must answer as a fresh build does.
    ProjectRAG fresh(project);
    fresh.build_index();
    for (const auto& q : queries) {
      const auto a = rag.top(q, 10), b = fresh.top(q, 10);
      same = same && a.size() == b.size();
      for (std::size_t i = 0; same && i < a.size(); ++i) {
        same = a[i].score == b[i].score && a[i].chunk.path == b[i].chunk.path;
      }
    }
  }
  result["update_matches_rebuild"] = same;
  result["answers"] = std::move(answers);
  result["top"] = std::move(top);

  std::ofstream(out_dir + "/bench.json") << result.dump();
  return 0;
}
