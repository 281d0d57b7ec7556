#pragma once
// What the retrieval module's sources share among themselves; not for other modules.
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::rag::detail {

// A piece as a range of its file's text.
struct Span {
  std::size_t begin = 0;
  std::size_t size = 0;
  int start_line = 1;
  std::size_t chars = 0;  // code points
};

// A folder name the walk never enters and no indexed path may hold (dist, build, .git, ...).
bool is_skip_dir(std::string_view name);

// Reads a regular file (links followed) whole; false when it is missing, not a regular file,
// or cannot be read. Never opens a pipe or a device.
bool read_regular_file(const std::string& path, std::string& bytes);

std::string md5_hex(std::string_view bytes);

// A file's bytes as text, in place: "\r\n" and lone "\r" become "\n", undecodable bytes U+FFFD
// (nothing is copied when the bytes are valid UTF-8).
void make_text(std::string& bytes);

// The pieces of a file's text (see chunk_file); `stop` is looked at every few thousand lines.
void cut_text(std::string_view text, std::string_view rel_path, std::vector<Span>& out, const std::stop_token& stop);

// `root` joined with `rel` as os.path.join does ("" + rel is rel).
std::string join(std::string_view root, std::string_view rel);

}  // namespace tavio::rag::detail
