// The pure parts of the context and code commands: paths, the folder walk of /add, the
// listings of /ls and /map, the error lines of /lint and the head of /web's download.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/context_commands.hpp"
#include "commands/text.hpp"
#include "common/utf8.hpp"

namespace fs = std::filesystem;

namespace tavio::commands {
namespace {

// These functions turn paths, file trees and command output into plain values without touching a
// session, so callers can run them on a worker. Both path functions go through `clean_absolute`,
// which makes different spellings of one path come out alike: `resolve_user_path` gives the
// absolute form for disk access, and `project_relative` turns it into the form the context list
// stores. The folder walk and the two listings are recursive helpers that append to one result
// passed down by reference.
constexpr std::size_t MAP_MAX_LINES = 200;

fs::path project_base(const std::string& project) {
  std::error_code ec;
  // An empty path comes back if the working directory cannot be determined.
  return project.empty() ? fs::current_path(ec) : fs::path(project);
}

// Absolute and normalised, without a trailing separator.
fs::path clean_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  // Works on the text alone: `/p/src/../lib/` becomes `/p/lib/`, and symbolic links are not
  // resolved.
  a = a.lexically_normal();
  // A path ending in a separator has no file name, so its parent is the same path without the
  // separator: `/p/lib/` gives `/p/lib`. The second test leaves the root `/` alone.
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

// Sorts the entries of one folder into files and folders first, then emits the files and descends,
// which gives the files-first order. A listing error ends the loop and keeps the entries read so
// far.
void walk_folder(const fs::path& dir, const std::string& project, std::vector<std::string>& out) {
  std::vector<fs::path> files, folders;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // This test follows links, so a link to a folder lands in `folders` and is dropped before the
    // descent below. Everything else, broken links included, counts as a file.
    if (it->is_directory(kind_ec)) {
      folders.push_back(it->path());
    } else {
      files.push_back(it->path());
    }
  }
  for (const auto& f : files) {
    const std::string rel = project_relative(f.string(), project);
    bool skipped = false;
    // The words match anywhere in the relative path, not just whole names, so `.gitignore` is left
    // out because it contains `.git`.
    for (auto word : ADD_SKIP_WORDS) skipped = skipped || rel.find(word) != std::string::npos;
    if (!skipped) out.push_back(rel);
  }
  for (const auto& d : folders) {
    std::error_code link_ec;
    // Without this test, a link pointing back to a parent folder would make the walk go round in
    // circles.
    if (!fs::is_symlink(d, link_ec)) walk_folder(d, project, out);
  }
}

void add_ls_lines(const std::vector<tools::FileTreeNode>& nodes, const std::set<std::string>& context, int depth,
                  std::vector<std::string>& out) {
  for (const auto& n : nodes) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += n.name;
    // An exact string match, so a node is marked only when its path is spelled just as in the
    // context list.
    if (context.count(n.path)) line += " [ctx]";
    out.push_back(std::move(line));
    if (n.is_directory) add_ls_lines(n.children, context, depth + 1, out);
  }
}

void add_map_lines(const std::vector<tools::FileTreeNode>& nodes, int depth, ProjectMap& map) {
  for (const auto& n : nodes) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += n.name;
    if (n.is_directory) {
      line += '/';
      ++map.folders;
      // Pushed before the children are visited, so a folder's line stands directly above its
      // contents.
      map.lines.push_back(std::move(line));
      add_map_lines(n.children, depth + 1, map);
    } else {
      // A file of exactly 1024 bytes shows no size; one of 4096 shows `(4KB)`.
      if (n.size > 1024) line += " (" + std::to_string(n.size / 1024) + "KB)";
      ++map.files;
      map.lines.push_back(std::move(line));
    }
  }
}

}  // namespace

std::string resolve_user_path(const std::string& path, const std::string& project) {
  const fs::path p(path);
  // With project `/p`, `src/../a.php` gives `/p/a.php`. Nothing holds the result inside the
  // project: `../b.php` gives `/b.php`.
  return clean_absolute(p.is_absolute() ? p : project_base(project) / p).string();
}

std::string project_relative(const std::string& full, const std::string& project) {
  const fs::path target = clean_absolute(full);
  const fs::path rel = target.lexically_relative(clean_absolute(project_base(project)));
  // An empty result means no relative form exists, for example between different drives, and the
  // absolute path is used instead.
  return rel.empty() ? target.string() : rel.string();
}

std::vector<std::string> add_folder_files(const std::string& folder, const std::string& project) {
  std::vector<std::string> out;
  walk_folder(fs::path(folder), project, out);
  return out;
}

std::vector<std::string> ls_lines(const std::vector<tools::FileTreeNode>& tree, const std::set<std::string>& context) {
  std::vector<std::string> out;
  add_ls_lines(tree, context, 0, out);
  return out;
}

ProjectMap map_lines(const std::vector<tools::FileTreeNode>& tree) {
  ProjectMap map;
  add_map_lines(tree, 0, map);
  return map;
}

std::string map_reply(const ProjectMap& map) {
  // The limit keeps the end iterator below within the vector when there are fewer lines than the
  // maximum.
  const std::size_t shown_lines = std::min(map.lines.size(), MAP_MAX_LINES);
  const std::vector<std::string> head(map.lines.begin(), map.lines.begin() + static_cast<std::ptrdiff_t>(shown_lines));
  return "Mapa do projeto: " + std::to_string(map.files) + " arquivos, " + std::to_string(map.folders) +
         " diretorios\n\n" + join(head, "\n");
}

std::vector<std::string> lint_error_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = output.find('\n', start);
    // The search uses a lower-case copy, while the line kept is the original. Output ending in a
    // line feed yields one last empty line, which cannot match.
    const std::string line(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    const std::string lower = ascii_lower(line);
    if (lower.find("error") != std::string::npos || lower.find("fatal") != std::string::npos) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string lint_target(std::string_view command_text) {
  if (command_text.substr(0, 6) != "php -l") return {};
  const std::vector<std::string> words = split_blanks(command_text);
  // `php -l` alone gives `src`, and `php -l src/ app/` gives `app/`.
  return words.size() > 2 ? words.back() : std::string("src");
}

bool utf8_head(std::string_view bytes, std::size_t max_bytes, std::string& out) {
  std::string_view head = bytes.substr(0, max_bytes);
  // Only a real cut is repaired. Shorter input that ends inside a character is left as it is and
  // fails the check at the end.
  if (head.size() < bytes.size()) {
    // Drop a character whose bytes run past the cut: find the last lead byte and compare the
    // length it announces with what is left.
    std::size_t i = head.size();
    std::size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(head[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      const auto lead = static_cast<unsigned char>(head[i - 1]);
      const std::size_t need = (lead >= 0xC2 && lead <= 0xDF)   ? 2
                               : (lead >= 0xE0 && lead <= 0xEF) ? 3
                               : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                                : 1;
      // `back + 1` is the number of bytes present of the last character. If the cut leaves `abc`
      // and the first two bytes of a three-byte character, `back` is 1 and `need` is 3, so the
      // head shrinks to `abc`. A complete character has `need` equal to `back + 1` and stays.
      if (need > back + 1) head = head.substr(0, i - 1);
    }
  }
  out.assign(head);
  return is_valid_utf8(head);
}

}  // namespace tavio::commands
